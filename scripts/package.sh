#!/usr/bin/env bash
# Builds the Debian packages (tarnwick, tarnwick-camera-emulator and their -dbgsym) with Debian's
# own tools: the source tree as it is now is copied to build-package/tarnwick-VERSION/, the
# maintainer (MAINTAINER, else as dch finds it: scripts/maintainer.sh) is written into its
# debian/control and debian/changelog, and dpkg-buildpackage -b runs there, so that everything it
# makes stays under build-package/. For another ARCHITECTURE (arm64, armhf), it cross-builds.
#   scripts/package.sh [MAINTAINER] [ARCHITECTURE]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
maintainer=$("$top/scripts/maintainer.sh" "${1:-}")
if [[ ! $maintainer =~ ^[^\<\>]+\ \<[^\<\>@\ ]+@[^\<\>@\ ]+\>$ ]]; then
  echo "package: the maintainer is not \"Name <address>\": \"$maintainer\" (set DEBFULLNAME and DEBEMAIL," \
    "or TARNWICK_PACKAGE_MAINTAINER)" >&2
  exit 2
fi
echo "package: maintained by $maintainer"
arch=${2:-$(dpkg --print-architecture)}
version=$("$top/scripts/version.sh")
out="$top/build-package"
tree="$out/tarnwick-$version"
rm -rf "$tree"
"$top/scripts/copy-tree.sh" "$tree"
escaped=$(sed 's/[&|\\]/\\&/g' <<<"$maintainer")
sed -i "s|^Maintainer: .*|Maintainer: $escaped|" "$tree/debian/control"
sed -i "s|^ -- .*  \(.*\)$| -- $escaped  \\1|" "$tree/debian/changelog"
# The package build runs the tests (dh_auto_test) unless DEB_BUILD_OPTIONS says nocheck. A cross
# build runs none and leaves out the emulated camera, whose umockdev cannot be installed for
# another architecture beside this machine's own.
profiles=()
if [[ $arch != "$(dpkg --print-architecture)" ]]; then
  export DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}"
  profiles=(--build-profiles=nocheck,pkg.tarnwick.noemulator)
fi
# The build's log beside the packages, as Debian's build daemons keep it, for blhc (package-check).
(cd "$tree" && dpkg-buildpackage -b -us -uc -a "$arch" "${profiles[@]}") 2>&1 | tee "$out/tarnwick_${version}_$arch.build"
ls "$out"/tarnwick*_"${version}_$arch".deb
