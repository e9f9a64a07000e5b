// SPDX-License-Identifier: MIT
#pragma once

// The POSIX side of platform/thread.hpp: the one kind of helper thread the
// tool starts (a worker, the writer behind a run, the mapping's populating
// thread), with a small stack and joined before it goes, and the mutex and
// condition they wait on.
#include <pthread.h>

#include <cstddef>
#include <utility>

namespace relinx {

// A thread that runs `body(context)`, joined when destroyed or by join().
// Each of them calls little more than read(), write(), madvise() or the line
// rewriter, and a default stack (8 MiB of address space) would count against
// a capped one, so each names its own. Move-only: one owner joins it.
class PosixThread {
 public:
  PosixThread() = default;
  PosixThread(const PosixThread&) = delete;
  PosixThread& operator=(const PosixThread&) = delete;
  PosixThread(PosixThread&& other) noexcept
      : thread_(other.thread_), started_(std::exchange(other.started_, false)) {}
  PosixThread& operator=(PosixThread&& other) noexcept {
    if (this != &other) {
      join();
      thread_ = other.thread_;
      started_ = std::exchange(other.started_, false);
    }
    return *this;
  }
  ~PosixThread() { join(); }

  // False when no thread was started (none can be had).
  bool start(void* (*body)(void*), void* context, std::size_t stack_size) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    (void)pthread_attr_setstacksize(&attributes, stack_size);
    started_ = pthread_create(&thread_, &attributes, body, context) == 0;
    pthread_attr_destroy(&attributes);
    return started_;
  }
  bool started() const { return started_; }
  // Waits for the body to return; nothing when none was started.
  void join() {
    if (started_) pthread_join(thread_, nullptr);
    started_ = false;
  }

 private:
  pthread_t thread_{};
  bool started_ = false;
};

// A mutex that needs no set-up and cannot fail to be had: a static
// initialiser, and no error checking (a helper never locks it twice).
class PosixMutex {
 public:
  PosixMutex() = default;
  PosixMutex(const PosixMutex&) = delete;
  PosixMutex& operator=(const PosixMutex&) = delete;
  ~PosixMutex() { pthread_mutex_destroy(&mutex_); }
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  friend class PosixCondition;
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// A condition waited on with a PosixMutex held; every wait is in a loop on
// its predicate, so a wake-up that finds nothing changed only loops.
class PosixCondition {
 public:
  PosixCondition() = default;
  PosixCondition(const PosixCondition&) = delete;
  PosixCondition& operator=(const PosixCondition&) = delete;
  ~PosixCondition() { pthread_cond_destroy(&condition_); }
  void wait(PosixMutex& held) { pthread_cond_wait(&condition_, &held.mutex_); }
  void notify_all() { pthread_cond_broadcast(&condition_); }

 private:
  pthread_cond_t condition_ = PTHREAD_COND_INITIALIZER;
};

}  // namespace relinx
