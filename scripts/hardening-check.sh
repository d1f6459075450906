#!/usr/bin/env bash
# Fails unless the Linux binary BINARY carries the protections of Debian's hardened builds: a
# position-independent executable, full RELRO (a read-only relocation segment and immediate
# binding), the stack protector, and fortified functions wherever it calls one that has a
# fortified form the compiler could use.
#   scripts/hardening-check.sh BINARY
set -euo pipefail
binary=$1
failed=0
check() {  # NAME COMMAND...: the protection is there when the command succeeds
  local name=$1
  shift
  if "$@"; then
    echo "hardening: $name: yes"
  else
    echo "hardening: $name: NO" >&2
    failed=1
  fi
}

header=$(readelf -hW "$binary")
dynamic=$(readelf -dW "$binary")
segments=$(readelf -lW "$binary")
imports=$(readelf --dyn-syms -W "$binary" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' | sort -u)

check "PIE" grep -qE 'Type: *DYN.*Position-Independent|FLAGS_1.*PIE' <<<"$header$dynamic"
check "RELRO" grep -q GNU_RELRO <<<"$segments"
check "BIND_NOW" grep -qE 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic"
check "stack protector" grep -qx __stack_chk_fail <<<"$imports"

# glibc's functions with a fortified (_chk) form. A call whose buffer size the compiler cannot see
# stays plain, so some may remain; none fortified at all means _FORTIFY_SOURCE was not used.
fortifiable=(memcpy memmove mempcpy memset stpcpy stpncpy strcat strcpy strncat strncpy sprintf snprintf
             vsprintf vsnprintf printf fprintf vprintf vfprintf dprintf vdprintf fgets fread read pread
             readlink readlinkat getcwd realpath confstr getgroups ttyname_r gethostname wcscpy wcsncpy
             wcscat wcsncat wmemcpy wmemmove wmemset mbstowcs wcstombs recv recvfrom poll syslog)
fortified=$(grep -E '^__.*_chk$' <<<"$imports" | grep -v '^__stack_chk_fail$' | paste -sd ' ' || true)
plain=""
for name in "${fortifiable[@]}"; do
  if grep -qx "$name" <<<"$imports"; then plain+="${plain:+ }$name"; fi
done
if [[ -z $plain && -z $fortified ]]; then
  echo "hardening: fortified functions: none called"
else
  check "fortified functions (${fortified:-none})" test -n "$fortified"
  [[ -z $plain || -z $fortified ]] || echo "hardening: still plain where the compiler cannot see the buffer size: $plain"
fi
exit $failed
