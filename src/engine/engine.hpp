// SPDX-License-Identifier: MIT
#pragma once

// What the engine's modes share: how a step ended, and the source as they
// see it.
#include <cstddef>
#include <cstdint>

#include "byte_io.hpp"

namespace relinx {

// next: go on searching the window; refill: the window is done, read more;
// end: the source is exhausted; the rest end the run with that result.
enum class Flow { next, refill, end, read_error, write_error, out_of_memory };

// Reading ahead, when the I/O thread also prescans the lines of a block it
// read: while it keeps up with the engine (the tool), or on every other
// block whatever the timing (tests: both ways run, and the switch between).
enum class PrescanWhen { when_it_keeps_up, every_other_block };

// Told after every read of the source how far the run has come.
class ProgressHook {
 public:
  virtual ~ProgressHook() = default;
  virtual void on_read(std::uint64_t bytes_read, std::uint64_t lines_written) = 0;
};

// How far a run has come, for whoever watches.
struct RunCounters {
  std::uint64_t bytes_read = 0;
  std::uint64_t lines_written = 0;  // counted by the modes, as they write each line
};

// The source as the engine sees it: reads pass through, counted, and whoever
// watches hears after each one how far the run has come.
class Input {
 public:
  Input(ByteSource& source, RunCounters& counters, ProgressHook* progress)
      : source_(source), counters_(counters), progress_(progress) {}

  std::ptrdiff_t read(char* dst, std::size_t capacity) {
    const std::ptrdiff_t got = source_.read(dst, capacity);
    account(got);
    return got;
  }
  // Counts a read made for the engine on another thread (IoThread); here,
  // on the engine's, where the counters and whoever watches live.
  void account(std::ptrdiff_t got) {
    if (got <= 0) return;
    counters_.bytes_read += static_cast<std::uint64_t>(got);
    if (progress_ != nullptr) progress_->on_read(counters_.bytes_read, counters_.lines_written);
  }
  ByteSource& raw() { return source_; }
  RunCounters& counters() { return counters_; }
  ProgressHook* progress() const { return progress_; }
  bool can_reread() const { return source_.can_reread(); }
  bool read_at(std::uint64_t offset, char* dst, std::size_t size) {
    return source_.read_at(offset, dst, size);
  }
  void release_before(std::uint64_t offset) { source_.release_before(offset); }
  // Views are counted by the engine, which knows how many of their bytes are new.
  std::ptrdiff_t view(std::uint64_t offset, std::size_t at_least, const char*& data) {
    return source_.view(offset, at_least, data);
  }

 private:
  ByteSource& source_;
  RunCounters& counters_;
  ProgressHook* const progress_;
};

}  // namespace relinx
