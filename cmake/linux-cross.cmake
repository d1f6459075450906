# Cross-building for another Linux CPU (the boards' arm64 and armhf; s390x, big-endian, for its tests
# alone), the results run under qemu-user: the Debian cross compiler for TARNWICK_TRIPLET (the preset
# names it), its libraries under /usr/TRIPLET, the target's multiarch libraries. s390x's libusb is
# built from Debian's source into TARNWICK_LIBUSB_PREFIX (tests/README.md says why).
if(NOT TARNWICK_TRIPLET)
  message(FATAL_ERROR "cross-building needs TARNWICK_TRIPLET, e.g. aarch64-linux-gnu")
endif()
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${TARNWICK_TRIPLET}")
set(CMAKE_C_COMPILER ${TARNWICK_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TARNWICK_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TARNWICK_TRIPLET})
# binfmt is not registered in every container: qemu is called explicitly, finding the target's loader
# and libraries under -L.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${CMAKE_SYSTEM_PROCESSOR}-static -L /usr/${TARNWICK_TRIPLET})

set(CMAKE_FIND_ROOT_PATH /usr/${TARNWICK_TRIPLET} ${TARNWICK_LIBUSB_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
# The machine's own GoogleTest package is not the target's: the tests build it from its source.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config finds the target's libusb, never the machine's own.
if(TARNWICK_LIBUSB_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${TARNWICK_LIBUSB_PREFIX}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TARNWICK_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
endif()
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNWICK_TRIPLET TARNWICK_LIBUSB_PREFIX)
