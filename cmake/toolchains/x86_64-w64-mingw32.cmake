# SPDX-License-Identifier: MIT
# x86-64 Windows; ctest runs its programs under Wine.
set(RELINX_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
