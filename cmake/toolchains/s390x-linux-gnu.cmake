# SPDX-License-Identifier: MIT
# IBM Z Linux: big-endian and 64-bit, under qemu-s390x for the tests, so
# that no byte-order assumption hides in the portable code.
set(RELINX_LINUX_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
