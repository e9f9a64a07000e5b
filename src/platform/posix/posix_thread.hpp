// SPDX-License-Identifier: MIT
#pragma once

// The one kind of helper thread the tool starts (the I/O thread, the second
// half's, the mapping's populating thread): a small stack, joined before it
// goes.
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

}  // namespace relinx
