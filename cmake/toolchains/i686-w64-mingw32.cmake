# SPDX-License-Identifier: MIT
# 32-bit x86 Windows, the console tool's first home.
set(RELINX_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
