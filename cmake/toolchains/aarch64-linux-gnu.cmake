# SPDX-License-Identifier: MIT
# 64-bit ARM Linux (arm64), under qemu-aarch64 for the tests.
set(RELINX_LINUX_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
