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

// What a display writes to its terminal over a run that started `ago`.
std::string drawn(std::chrono::milliseconds ago, bool erases_lines = true) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* terminal = open_memstream(&text, &size);
  if (terminal == nullptr) return "open_memstream failed";
  {
    ProgressDisplay display(terminal, 100, ProgressDisplay::Clock::now() - ago, erases_lines);
    display.on_read(50, 3);
    display.on_read(60, 4);  // within the redraw interval: not drawn
    display.finish();
    display.finish();  // erased once: nothing left to erase
  }
  std::fclose(terminal);
  std::string result(text, size);
  std::free(text);
  return result;
}

TEST(ProgressDisplay, StaysQuietForTheFirstSecond) {
  EXPECT_EQ(drawn(std::chrono::milliseconds(0)), "");
}

TEST(ProgressDisplay, ErasesOnlyWhatItDrew) {
  const std::string line = ProgressDisplay::describe(50, 100, 2.0, 3);
  ASSERT_EQ(line.substr(0, 17), "relinx: 50 B of 1");
  const std::string text = drawn(std::chrono::milliseconds(2000));
  // Drawn once from the start of the line, erased once.
  ASSERT_EQ(text.rfind("\r" + line.substr(0, 8), 0), 0u) << text;
  EXPECT_EQ(text.substr(text.find("\x1b[K") + 3), "\r\x1b[K") << text;
}

// A console without virtual-terminal processing shows ESC [ K as text: the
// display there overwrites with spaces and never writes an escape.
TEST(ProgressDisplay, OverwritesWithSpacesWhereTheTerminalTakesNoCodes) {
  const std::string line = ProgressDisplay::describe(50, 100, 2.0, 3);
  const std::string text = drawn(std::chrono::milliseconds(2000), false);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  ASSERT_EQ(text.rfind("\r" + line.substr(0, 8), 0), 0u) << text;
  const std::size_t drawn_length = text.find('\r', 1) - 1;
  EXPECT_EQ(text.substr(drawn_length + 1), "\r" + std::string(drawn_length, ' ') + "\r") << text;
}

}  // namespace
}  // namespace relinx
