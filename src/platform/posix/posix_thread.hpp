// SPDX-License-Identifier: MIT
#pragma once

// Starting the tool's helper threads: the I/O thread, the second half's,
// the mapping's populating thread.
#include <pthread.h>

#include <cstddef>

namespace relinx {

// Starts `body(context)` on a thread of its own with a stack of
// `stack_size` bytes: each of them calls little more than read(), write(),
// madvise() or the line rewriter, and a default stack (8 MiB of address
// space) would count against a capped one. False when no thread was started.
inline bool start_small_thread(pthread_t& thread, void* (*body)(void*), void* context,
                               std::size_t stack_size) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  (void)pthread_attr_setstacksize(&attributes, stack_size);
  const bool started = pthread_create(&thread, &attributes, body, context) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace relinx
