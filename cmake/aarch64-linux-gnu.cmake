# Cross build for 64-bit Arm Linux, little-endian (Debian package
# g++-aarch64-linux-gnu); its tests run under qemu-aarch64 (package qemu-user).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CROSS_TRIPLE aarch64-linux-gnu)
set(CROSS_QEMU qemu-aarch64)
# Checked by the tests, so that a build for the wrong machine fails them.
set(ENTROPY_TARGET_BYTE_ORDER LITTLE_ENDIAN)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross-linux.cmake)
# Libraries of Debian's arm64 packages that no cross package holds, such as
# liburing-dev:arm64 for the batches of small files, unpacked by
# `bash tests/kernels/run fetch-liburing` into the build tree.
# Its headers are system headers, as they would be in /usr/include: the
# warnings of this tree are not for them.
get_filename_component(CROSS_PACKAGES ${CMAKE_CURRENT_LIST_DIR}/../build/cross/${CROSS_TRIPLE} ABSOLUTE)
list(APPEND CMAKE_FIND_ROOT_PATH ${CROSS_PACKAGES})
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${CROSS_PACKAGES}/usr/include)
