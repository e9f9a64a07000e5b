// SPDX-License-Identifier: MIT
#pragma once

// The engine's one door to threads: the helper thread (a worker, the
// writer behind a run, the mapping's populating thread), a mutex and a
// condition, each the platform's own (POSIX threads; on Windows msvcrt's
// _beginthreadex and the slim lock and condition variable of KERNEL32).
// The engine includes this, never a platform's header.
//
// HelperThread::start(body, context, stack_size) runs body(context) on a
// thread with a stack of about stack_size bytes, false when none could be
// had; join() waits for it, and destruction joins. Mutex has lock() and
// unlock(); Condition has wait(mutex held) and notify_all().
#include <cstddef>

#if defined(_WIN32)
#include "platform/windows/windows_thread.hpp"
#else
#include "platform/posix/posix_thread.hpp"
#endif

namespace relinx {

#if defined(_WIN32)
using HelperThread = WindowsThread;
using Mutex = WindowsMutex;
using Condition = WindowsCondition;
#else
using HelperThread = PosixThread;
using Mutex = PosixMutex;
using Condition = PosixCondition;
#endif

}  // namespace relinx
