# Cross-building for 32-bit ARM boards (Debian armhf), the results run under qemu-user. libusb and
# the rest come from Debian's armhf packages through multiarch.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TARNWICK_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
