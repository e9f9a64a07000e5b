// SPDX-License-Identifier: MIT
// The cores a run may use on Windows: not counted yet. Runs there are one
// thread (see capabilities.hpp), so the plan never asks for more.
#include "platform/cores.hpp"

namespace relinx {

std::size_t usable_cores() { return 0; }

}  // namespace relinx
