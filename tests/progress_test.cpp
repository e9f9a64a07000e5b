// SPDX-License-Identifier: MIT
#include "progress.hpp"

#include <gtest/gtest.h>

namespace relinx {
namespace {

TEST(ProgressDisplay, DescribesHowFarTheRunHasCome) {
  struct Case {
    std::uint64_t read, total;
    double seconds;
    std::uint64_t lines;
    const char* text;
  };
  const Case cases[] = {
      {512ull << 20, 1ull << 30, 2.0, 1234,
       "relinx: 512.0 MiB of 1.0 GiB (50%), 256.0 MiB/s, 1234 lines written"},
      {3000, 0, 1.5, 1, "relinx: 2.9 KiB read, 2.0 KiB/s, 1 line written"},
      {10, 5, 1.0, 0, "relinx: 10 B of 5 B (100%), 10 B/s, 0 lines written"},  // the file grew
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressDisplay::describe(c.read, c.total, c.seconds, c.lines), c.text);
  }
}

TEST(ProgressDisplay, StaysQuietForTheFirstSecondAndErasesOnlyWhatItDrew) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* terminal = open_memstream(&text, &size);
  ASSERT_NE(terminal, nullptr);
  ProgressDisplay display(terminal, 100);
  display.on_read(50, 3);
  display.finish();
  std::fflush(terminal);
  EXPECT_EQ(size, 0u);
  std::fclose(terminal);
  std::free(text);
}

}  // namespace
}  // namespace relinx
