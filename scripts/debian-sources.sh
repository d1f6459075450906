#!/usr/bin/env bash
# Prints the apt source lines ("deb URI SUITE main") of Debian RELEASE (a codename; this machine's own
# by default): its archive, updates and security updates, at the mirrors this machine's apt uses for
# its own release.
#   scripts/debian-sources.sh [RELEASE]
set -euo pipefail
own=$(. /etc/os-release && echo "$VERSION_CODENAME")
release=${1:-$own}
sources=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' | sort -u |
  awk -v own="$own" -v r="$release" '$2 == own || $2 == own "-updates" || $2 == own "-security" {
    sub("^" own, r, $2); print "deb " $1 " " $2 " main" }')
grep -q " $release main\$" <<<"$sources" || {
  echo "debian-sources: no apt source of Debian $own here to take $release's mirrors from" >&2
  exit 1
}
echo "$sources"
