# What the Linux cross builds share: the Debian cross compiler for TARNWICK_TRIPLET, its libraries
# under /usr/TRIPLET, the target's multiarch libraries, and qemu-user to run what was built.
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

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNWICK_LIBUSB_PREFIX)
