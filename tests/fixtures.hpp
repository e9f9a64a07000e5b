// SPDX-License-Identifier: MIT
#pragma once

// What the test files share beyond the in-memory sources: comparing big
// outputs readably.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace relinx::testing {

// Up to `length` bytes from `at`, printable, the rest as \xNN.
inline std::string printable(std::string_view bytes, std::size_t at, std::size_t length) {
  std::string text;
  for (std::size_t i = at; i < std::min(bytes.size(), at + length); ++i) {
    const unsigned char byte = static_cast<unsigned char>(bytes[i]);
    if (std::isprint(byte) != 0 && byte != '\\') {
      text += static_cast<char>(byte);
    } else {
      static const char kHex[] = "0123456789abcdef";
      text += byte == '\n' ? std::string("\\n")
                           : std::string("\\x") + kHex[byte >> 4] + kHex[byte & 15];
    }
  }
  return text;
}

// Whether `actual` holds exactly the bytes of `expected`; if not, their
// sizes and the first offset where they differ, with a little of each
// around it. For outputs of megabytes: EXPECT_EQ on them prints both whole,
// and its diff of multi-line strings grows with the product of their line
// counts (gigabytes for a failing test of a few MiB).
inline ::testing::AssertionResult same_bytes(std::string_view actual, std::string_view expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  const std::size_t common = std::min(actual.size(), expected.size());
  const std::size_t at = static_cast<std::size_t>(
      std::mismatch(actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(common),
                    expected.begin())
          .first -
      actual.begin());
  const std::size_t from = at < 32 ? 0 : at - 32;
  return ::testing::AssertionFailure()
         << actual.size() << " bytes where " << expected.size() << " were expected, first "
         << "difference at offset " << at << ":\n  actual   \"" << printable(actual, from, 64)
         << "\"\n  expected \"" << printable(expected, from, 64) << "\"";
}

}  // namespace relinx::testing
