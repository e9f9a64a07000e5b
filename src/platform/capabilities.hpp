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

}  // namespace relinx
