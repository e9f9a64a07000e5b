# SPDX-License-Identifier: MIT
# Cross-builds relinx.exe with Debian's mingw-w64 for RELINX_MINGW_ARCH
# (set by the per-architecture toolchain file that includes this one).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${RELINX_MINGW_ARCH})
set(CMAKE_C_COMPILER ${RELINX_MINGW_ARCH}-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER ${RELINX_MINGW_ARCH}-w64-mingw32-g++)
set(CMAKE_RC_COMPILER ${RELINX_MINGW_ARCH}-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${RELINX_MINGW_ARCH}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
