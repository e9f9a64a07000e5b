// SPDX-License-Identifier: MIT
#pragma once

// What this platform layer offers the engine, in one place: every switch
// on a capability is one of these, never a test of the system's name.
//
// RELINX_THREADS: POSIX threads, for the I/O thread, the second half's and
// the mapping's populating thread. Without them (Windows) every run is one
// thread, in line.
#if !defined(_WIN32)
#define RELINX_THREADS 1
#endif

namespace relinx {

#if defined(RELINX_THREADS)
inline constexpr bool kThreadsBuiltIn = true;
#else
inline constexpr bool kThreadsBuiltIn = false;
#endif

}  // namespace relinx
