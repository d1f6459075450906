#!/usr/bin/env bash
# Runs a command in this source tree on another Debian release, as root in a chroot of it: a minimal
# system (mmdebstrap's minbase, with git and make) from Debian's archive at this machine's mirrors,
# made once in DIR/root and kept. Each run copies the tree as it is now (scripts/copy-tree.sh) to
# /root/TREE there (tarnwick unless --tree says), keeping the build folders of earlier runs: two runs
# with trees of their own can share the chroot, once it has what both install. The chroot's mounts
# live in a mount namespace of the run's own, so none outlives it, and removing DIR never reaches this
# machine's /dev or /sys.
#   scripts/chroot-run.sh [--tree TREE] DIR RELEASE COMMAND...
set -euo pipefail
[[ $(id -u) -eq 0 ]] || { echo "chroot-run: a chroot needs root" >&2; exit 2; }
name=tarnwick
if [[ ${1:-} == --tree ]]; then
  [[ ${2:-} =~ ^[a-z0-9-]+$ ]] || { echo "chroot-run: --tree takes a folder name: ${2:-}" >&2; exit 2; }
  name=$2
  shift 2
fi
[[ $# -ge 3 ]] || { echo "usage: $0 [--tree TREE] DIR RELEASE COMMAND..." >&2; exit 2; }
dir=$(realpath -m "$1")
release=$2
shift 2
top=$(cd "$(dirname "$0")/.." && pwd)
root=$dir/root

if [[ ! -f $root/etc/debian_version ]]; then
  echo "chroot-run: making a Debian $release chroot in $root"
  mapfile -t mirrors < <("$top/scripts/debian-sources.sh" "$release")
  rm -rf "$root.new"
  mkdir -p "$dir"
  # testing's Release file can be past its Valid-Until on the archive; this is a throwaway build root.
  mmdebstrap --mode=root --variant=minbase --quiet --include=git,make,ca-certificates \
    --aptopt='Acquire::Check-Valid-Until "false"' "$release" "$root.new" "${mirrors[@]}"
  mv "$root.new" "$root"
fi

tree=$root/root/$name
mkdir -p "$tree"
find "$tree" -mindepth 1 -maxdepth 1 ! -name 'build*' -exec rm -rf {} +
"$top/scripts/copy-tree.sh" "$tree"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

echo "chroot-run: in Debian $release ($(cat "$root/etc/debian_version")): $*"
# The command starts from a clean environment: nothing of this machine's own leaks in.
unshare --mount --propagation private -- sh -c '
  root=$1 name=$2; shift 2
  # Makes / a mount point in the chroot, as mmdebstrap, which builds the guest image there, expects.
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  # The machine'"'"'s own USB devices stay out: nothing run there may find and start a real camera.
  for usb in "$root/sys/bus/usb" "$root/dev/bus/usb"; do
    if [ -d "$usb" ]; then mount -t tmpfs -o ro,mode=0755 none "$usb"; fi
  done
  exec chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    sh -c '\''cd "$0" && exec "$@"'\'' "/root/$name" "$@"
' sh "$root" "$name" "$@"
