#!/usr/bin/env bash
# The packages' maintainer, "Name <address>": MAINTAINER when given (TARNWICK_PACKAGE_MAINTAINER),
# else found the way Debian's dch finds it: the name from DEBFULLNAME, else NAME, else the address's
# own "Name <address>" form, else the user's full name, else the user name; the address from
# DEBEMAIL, else EMAIL, else user@mailname (/etc/mailname, else the host's full name).
#   scripts/maintainer.sh [MAINTAINER]
set -euo pipefail
if [[ -n ${1:-} ]]; then
  echo "$1"
  exit 0
fi
user=$(id -un)
address=${DEBEMAIL:-${EMAIL:-}}
name=
if [[ $address =~ ^(.*[^\ ])\ *\<(.*)\>$ ]]; then
  name=${BASH_REMATCH[1]}
  address=${BASH_REMATCH[2]}
fi
name=${DEBFULLNAME:-${NAME:-$name}}
[[ -n $name ]] || name=$(getent passwd "$user" | cut -d: -f5 | cut -d, -f1)
[[ -n $name ]] || name=$user
if [[ -z $address ]]; then
  mailname=$(head -n 1 /etc/mailname 2>/dev/null || true)
  address=$user@${mailname:-$(hostname -f 2>/dev/null || hostname)}
fi
echo "$name <$address>"
