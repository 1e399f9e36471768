# Cross build for IBM Z Linux, big-endian (Debian package
# g++-s390x-linux-gnu); its tests run under qemu-s390x (package qemu-user).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CROSS_TRIPLE s390x-linux-gnu)
set(CROSS_QEMU qemu-s390x)
# Checked by the tests, so that a build for the wrong machine fails them.
set(ENTROPY_TARGET_BYTE_ORDER BIG_ENDIAN)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
