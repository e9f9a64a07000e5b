// SPDX-License-Identifier: MIT
#pragma once

// The Windows side of platform/thread.hpp: a helper thread from msvcrt's
// _beginthreadex (the C runtime's own start, so the thread's runtime state
// is set up and freed with it), and KERNEL32's slim lock and condition
// variable, which need no set-up, no release and cannot fail.
#include <process.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace relinx {

// A thread that runs `body(context)`, joined when destroyed or by join().
// Its stack is reserved at `stack_size`, not committed, as on POSIX a small
// one keeps the address space small. Move-only: one owner joins it.
class WindowsThread {
 public:
  WindowsThread() = default;
  WindowsThread(const WindowsThread&) = delete;
  WindowsThread& operator=(const WindowsThread&) = delete;
  WindowsThread(WindowsThread&& other) noexcept : thread_(std::exchange(other.thread_, nullptr)) {}
  WindowsThread& operator=(WindowsThread&& other) noexcept {
    if (this != &other) {
      join();
      thread_ = std::exchange(other.thread_, nullptr);
    }
    return *this;
  }
  ~WindowsThread() { join(); }

  // False when no thread was started (none can be had).
  bool start(void* (*body)(void*), void* context, std::size_t stack_size) {
    // The body and its context go to the new thread in a block of their
    // own, freed there: this object may move while the thread runs.
    Start* start = new (std::nothrow) Start{body, context};
    if (start == nullptr) return false;
    const std::uintptr_t thread =
        _beginthreadex(nullptr, static_cast<unsigned>(stack_size), &trampoline, start,
                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == 0) {
      delete start;
      return false;
    }
    thread_ = reinterpret_cast<HANDLE>(thread);
    return true;
  }
  bool started() const { return thread_ != nullptr; }
  // Waits for the body to return; nothing when none was started.
  void join() {
    if (thread_ == nullptr) return;
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }

 private:
  struct Start {
    void* (*body)(void*);
    void* context;
  };
  static unsigned __stdcall trampoline(void* start) {
    const Start what = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    (void)what.body(what.context);
    return 0;
  }

  HANDLE thread_ = nullptr;  // null exactly when no thread is to be joined
};

class WindowsMutex {
 public:
  WindowsMutex() = default;
  WindowsMutex(const WindowsMutex&) = delete;
  WindowsMutex& operator=(const WindowsMutex&) = delete;
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }

 private:
  friend class WindowsCondition;
  SRWLOCK lock_ = SRWLOCK_INIT;
};

// Every wait is in a loop on its predicate, so a wake-up that finds
// nothing changed only loops.
class WindowsCondition {
 public:
  WindowsCondition() = default;
  WindowsCondition(const WindowsCondition&) = delete;
  WindowsCondition& operator=(const WindowsCondition&) = delete;
  void wait(WindowsMutex& held) {
    SleepConditionVariableSRW(&condition_, &held.lock_, INFINITE, 0);
  }
  void notify_all() { WakeAllConditionVariable(&condition_); }

 private:
  CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
};

}  // namespace relinx
