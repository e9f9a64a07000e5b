// SPDX-License-Identifier: MIT
#pragma once

namespace relinx {

// The whole run, from the argument vector to the exit status (0 or 1). Every
// word it says goes to standard output: the banner, then at most one message.
int run(int argc, const char* const* argv);

}  // namespace relinx
