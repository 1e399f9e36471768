# Common settings of the Linux cross toolchain files (aarch64-linux-gnu.cmake,
# s390x-linux-gnu.cmake): Debian's cross compiler for CROSS_TRIPLE, its
# libraries in /usr/CROSS_TRIPLE, and qemu-user (package qemu-user) to run
# what it builds. The emulator is started explicitly, with the cross libraries
# as its library prefix (-L), because binfmt_misc may not be usable here.
set(CMAKE_SYSTEM_NAME Linux)

find_program(CMAKE_C_COMPILER NAMES ${CROSS_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${CROSS_TRIPLE}-g++ REQUIRED)
set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Threads in the programs and in GoogleTest.
set(CMAKE_C_FLAGS_INIT -pthread)
set(CMAKE_CXX_FLAGS_INIT -pthread)
set(CMAKE_EXE_LINKER_FLAGS_INIT -pthread)

# Runs the test programs (add_test, gtest_discover_tests) and, through the
# tests' target_command(), the real `entropy`.
find_program(CROSS_QEMU_PROGRAM NAMES ${CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CROSS_QEMU_PROGRAM} -L /usr/${CROSS_TRIPLE})
