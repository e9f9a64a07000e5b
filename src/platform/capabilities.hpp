// SPDX-License-Identifier: MIT
#pragma once

// What this platform layer offers the engine, in one place: every switch
// on a capability is one of these, never a test of the system's name.
//
// RELINX_THREADS: helper threads (platform/thread.hpp: POSIX threads, or
// on Windows msvcrt's and KERNEL32's), for the I/O thread, the parts'
// and the mapping's populating thread. Without them every run is
// one thread, in line; every platform built today has them.
#define RELINX_THREADS 1

namespace relinx {

#if defined(RELINX_THREADS)
inline constexpr bool kThreadsBuiltIn = true;
#else
inline constexpr bool kThreadsBuiltIn = false;
#endif

// Files are text streams where the C runtime makes them so (Windows): a
// CR LF is read as a line feed and a line feed written as CR LF, by the
// file layer for bytes and by the engine for a UTF-16 source's units.
#if defined(_WIN32)
inline constexpr bool kTextStreams = true;
#else
inline constexpr bool kTextStreams = false;
#endif

}  // namespace relinx
