#!/usr/bin/env bash
# Assembles the Windows package folder: the tool, libusb's DLL and a README for Windows users.
#   scripts/package-windows.sh BUILD_DIR
set -euo pipefail
build=$1
package="$build/package"
rm -rf "$package"
mkdir -p "$package"
cp "$build/tarnwick.exe" "$build/libusb-1.0.dll" "$package/"
x86_64-w64-mingw32-strip "$package/tarnwick.exe" "$package/libusb-1.0.dll"
sed 's/$/\r/' packaging/windows/README.txt >"$package/README.txt"  # Notepad-friendly line ends

# Nothing but Windows' own DLLs and libusb's: the C and C++ runtimes are linked in.
imports=$(x86_64-w64-mingw32-objdump -p "$package/tarnwick.exe" | sed -n 's/.*DLL Name: //p' | sort | tr '\n' ' ')
for dll in $imports; do
  case "${dll,,}" in
    kernel32.dll | msvcrt.dll | libusb-1.0.dll | advapi32.dll | user32.dll | shell32.dll | ole32.dll) ;;
    *) echo "tarnwick.exe needs $dll, which the package does not hold" >&2; exit 1 ;;
  esac
done
echo "Windows package: $package ($(du -sh "$package" | cut -f1); tarnwick.exe imports: $imports)"
