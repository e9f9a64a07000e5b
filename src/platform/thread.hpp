// SPDX-License-Identifier: MIT
#pragma once

// The engine's one door to threads: the helper thread (the I/O thread, a
// later part's), a mutex and a condition, each the platform's own (POSIX
// threads; on Windows msvcrt's _beginthreadex and the slim lock and
// condition variable of KERNEL32). The engine includes this, never a
// platform's header.
//
// HelperThread::start(body, context, stack_size) runs body(context) on a
// thread with a stack of about stack_size bytes, false when none could be
// had; join() waits for it, and destruction joins. Mutex has lock() and
// unlock(); Condition has wait(mutex held) and notify_all(). Where threads
// are not built in (RELINX_THREADS unset), start() says no, and the engine
// runs every step in line.
#include <cstddef>

#include "platform/capabilities.hpp"

#if defined(RELINX_THREADS) && defined(_WIN32)
#include "platform/windows/windows_thread.hpp"
#elif defined(RELINX_THREADS)
#include "platform/posix/posix_thread.hpp"
#endif

namespace relinx {

#if defined(RELINX_THREADS) && defined(_WIN32)
using HelperThread = WindowsThread;
using Mutex = WindowsMutex;
using Condition = WindowsCondition;
#elif defined(RELINX_THREADS)
using HelperThread = PosixThread;
using Mutex = PosixMutex;
using Condition = PosixCondition;
#else
class HelperThread {
 public:
  bool start(void* (*)(void*), void*, std::size_t) { return false; }
  bool started() const { return false; }
  void join() {}
};
// With one thread there is nothing to exclude, and no wait is ever made:
// each wait is for a helper that never started.
class Mutex {
 public:
  void lock() {}
  void unlock() {}
};
class Condition {
 public:
  void wait(Mutex&) {}
  void notify_all() {}
};
#endif

}  // namespace relinx
