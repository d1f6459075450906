#!/usr/bin/env bash
# scripts/maintainer.sh names the packages' maintainer as dch would: a table of environments and
# what each gives, in an environment with nothing else set.
#   tests/checks/maintainer_test.sh SCRIPT
set -uo pipefail
script=$1
user=$(id -un)
failures=0
# expect WANTED ARGUMENT [VARIABLE=VALUE...]; WANTED is a bash pattern.
expect() {
  local wanted=$1 argument=$2
  shift 2
  local got
  got=$(env -i PATH="$PATH" "$@" "$script" "$argument")
  # shellcheck disable=SC2053  # WANTED is a pattern
  if [[ $got != $wanted ]]; then
    echo "FAIL: with '$argument' $*: got '$got', wanted '$wanted'" >&2
    failures=$((failures + 1))
  fi
}
expect "Pat Lee <pat@example.org>" "Pat Lee <pat@example.org>" DEBFULLNAME=Ann DEBEMAIL=ann@example.org
expect "Ann <ann@example.org>" "" DEBFULLNAME=Ann DEBEMAIL=ann@example.org EMAIL=e@example.org NAME=Bob
expect "Ann Lee <ann@example.org>" "" "DEBEMAIL=Ann Lee <ann@example.org>"
expect "Bob <ann@example.org>" "" NAME=Bob "DEBEMAIL=Ann Lee <ann@example.org>"
expect "Bob <bob@example.org>" "" NAME=Bob EMAIL=bob@example.org
expect "?* <$user@?*>" ""
[[ $failures -eq 0 ]] && echo "maintainer: as dch finds it, in every case"
