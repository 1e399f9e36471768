# Cross build for 64-bit Arm Linux, little-endian (Debian package
# g++-aarch64-linux-gnu); its tests run under qemu-aarch64 (package qemu-user).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CROSS_TRIPLE aarch64-linux-gnu)
set(CROSS_QEMU qemu-aarch64)
# Checked by the tests, so that a build for the wrong machine fails them.
set(ENTROPY_TARGET_BYTE_ORDER LITTLE_ENDIAN)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
