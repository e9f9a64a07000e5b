# SPDX-License-Identifier: MIT
# Cross-builds relinx for Linux on RELINX_LINUX_ARCH with Debian's
# g++-<arch>-linux-gnu (set by the per-architecture file that includes this
# one). ctest runs the programs under qemu-user, pointed at the cross libc;
# the end-to-end tests read the same prefix from RELINX_TEST_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${RELINX_LINUX_ARCH})
set(CMAKE_C_COMPILER ${RELINX_LINUX_ARCH}-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER ${RELINX_LINUX_ARCH}-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${RELINX_LINUX_ARCH}-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${RELINX_LINUX_ARCH} -L /usr/${RELINX_LINUX_ARCH}-linux-gnu)
