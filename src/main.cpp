// SPDX-License-Identifier: MIT
#include <csignal>

#include "run.hpp"

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A destination whose reader went away must fail the write with EPIPE and
  // end in a message, not kill the process silently.
  std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef SIGXFSZ
  // Likewise a write past the file-size limit (ulimit -f): it fails with
  // EFBIG, and what fitted stays.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  return relinx::run(argc, argv);
}
