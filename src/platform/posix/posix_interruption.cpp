// SPDX-License-Identifier: MIT
// The POSIX catching of SIGINT and SIGTERM: a handler that does only what is
// safe there (an atomic store and a write on a pipe), and the way out.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/interruption.hpp"

namespace relinx {
namespace {

// Lock-free, so that the handler may store it from any thread.
std::atomic<int> caught_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
// The pipe the handler writes a byte to: [0] is waited on, [1] written.
// Set before the handler is installed, never changed after.
int wake_pipe[2] = {-1, -1};

extern "C" void note_interruption(int signal) {
  const int saved = errno;
  int none = 0;
  (void)caught_signal.compare_exchange_strong(none, signal);
  if (wake_pipe[1] != -1) {
    const char byte = 1;
    (void)!::write(wake_pipe[1], &byte, 1);  // full: it is readable already
  }
  errno = saved;
}

}  // namespace

void catch_interruptions() {
  if (wake_pipe[0] != -1) return;
  if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
  struct sigaction action {};
  action.sa_handler = note_interruption;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a read waiting on a pipe ends with EINTR where the
  // signal lands on its thread. SA_RESETHAND: a second Ctrl-C, while the
  // lines completed are still being written (to a slow reader), ends the
  // run at once.
  action.sa_flags = SA_RESETHAND;
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction before {};
    // A signal the caller ignores (nohup, a background job's SIGINT) stays ignored.
    if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    (void)::sigaction(signal, &action, nullptr);
  }
}

int interruption() {
  return caught_signal.load(std::memory_order_relaxed);
}

int interruption_descriptor() {
  return wake_pipe[0];
}

void end_as_interrupted(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  (void)::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  (void)::raise(signal);
  // Not reached while the signal's default action ends the process.
  std::_Exit(128 + signal);
}

}  // namespace relinx
