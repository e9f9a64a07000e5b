// SPDX-License-Identifier: MIT
#pragma once

#include "engine/plan.hpp"
#include "platform/file_io.hpp"

namespace relinx {

// What a test binary sets differently from the tool.
struct RunSettings {
  MappingChoice mapping = MappingChoice::measure;
  RunObserver* observer = nullptr;  // told the plan and every fallback
};

// The whole run, from the argument vector to the exit status (0 or 1). Every
// word it says goes to standard output: the banner, then at most one message.
int run(int argc, const char* const* argv, const RunSettings& settings = {});

}  // namespace relinx
