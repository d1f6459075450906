#!/bin/sh
# qemu-system-x86_64 for autopkgtest's QEMU back end, which asks for KVM wherever /dev/kvm exists; on
# machines where the device is there but runs no guest, the boot hangs. Always TCG instead.
for arg; do
  shift
  [ "$arg" = -enable-kvm ] || set -- "$@" "$arg"
done
exec qemu-system-x86_64 -accel tcg "$@"
