// SPDX-License-Identifier: MIT
// The cores a run may use on Windows: not counted yet (the count would
// take a KERNEL32 call the exe does not import today), so the plan takes
// its cap of parts.
#include "platform/cores.hpp"

namespace relinx {

std::size_t usable_cores() {
  return 0;
}

// A job object's memory limit is not read yet: none is known.
std::uint64_t usable_memory() {
  return 0;
}

}  // namespace relinx
