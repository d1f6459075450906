# Cross-building for s390x, a big-endian CPU, only to run the tests there under qemu-user: a byte-order
# fault shows nowhere else. Debian's s390x libraries do not always install beside the machine's own
# (multiarch needs one C library version for both), so libusb is built from Debian's source into
# TARNWICK_LIBUSB_PREFIX (scripts/build-libusb.sh s390x).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(TARNWICK_TRIPLET s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
