// SPDX-License-Identifier: MIT
// Windows keeps Ctrl-C's default: the console ends the process at once, and
// the destination holds what was written before. Nothing is caught here.
#include <cstdlib>

#include "platform/interruption.hpp"

namespace relinx {

void catch_interruptions() {}

int interruption() {
  return 0;
}

int interruption_descriptor() {
  return -1;
}

void end_as_interrupted(int signal) {
  std::_Exit(128 + signal);
}

}  // namespace relinx
