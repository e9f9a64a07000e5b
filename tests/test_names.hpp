// SPDX-License-Identifier: MIT
#pragma once

#include <cctype>
#include <string>

namespace relinx::testing {

// A case's description as a GoogleTest name: letters and digits, '_' for the rest.
inline std::string as_test_name(std::string text) {
  for (char& ch : text) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return text;
}

}  // namespace relinx::testing
