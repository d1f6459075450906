# Cross-building for 64-bit ARM boards (Debian arm64), the results run under qemu-user. libusb and
# the rest come from Debian's arm64 packages through multiarch.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TARNWICK_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
