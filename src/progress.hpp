// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/rewrite.hpp"

namespace relinx {

// A one-line progress display for long runs, for a terminal on standard
// error: quiet for the first second, then redrawn a few times a second, and
// erased by finish(). Only ever used when standard error is a terminal, so
// scripts see nothing of it.
class ProgressDisplay final : public ProgressHook {
 public:
  using Clock = std::chrono::steady_clock;

  // `total_size` is 0 when the size of the source is not known. The run
  // started at `start` (tests: long ago, to see it drawn). Where the
  // terminal takes no erase code (`erases_lines` false: a console without
  // virtual-terminal processing), an older, longer text is overwritten
  // with spaces.
  ProgressDisplay(std::FILE* terminal, std::uint64_t total_size,
                  Clock::time_point start = Clock::now(), bool erases_lines = true);

  void on_read(std::uint64_t bytes_read, std::uint64_t lines_written) override;
  void finish();

  // The text of one update, without the carriage return and erase codes.
  static std::string describe(std::uint64_t bytes_read, std::uint64_t total_size, double seconds,
                              std::uint64_t lines_written);

 private:
  std::FILE* terminal_;
  std::uint64_t total_size_;
  Clock::time_point start_;
  Clock::time_point last_shown_;
  bool shown_ = false;
  bool erases_lines_;
  std::size_t shown_length_ = 0;  // of the text on the line now, for overwriting it
};

}  // namespace relinx
