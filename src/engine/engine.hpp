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

// The source as the engine sees it: every byte the run takes from it is
// counted here, once, whichever way it came (a read, a view, a chunk's
// bytes and lines joined once its output is written), and whoever watches
// hears after each how far the run has come.
class Input {
 public:
  Input(ByteSource& source, RunCounters& counters, ProgressHook* progress)
      : source_(source), views_(source.views()), counters_(counters), progress_(progress) {}

  std::ptrdiff_t read(char* dst, std::size_t capacity) {
    return counted(source_.read(dst, capacity));
  }
  // As SourceViews::view, for a source that has views; of the bytes shown,
  // those past the first `kept` (already counted, in the last view) are
  // counted.
  std::ptrdiff_t view(std::uint64_t offset, std::size_t kept, const char*& data) {
    const std::ptrdiff_t got = views_->view(offset, kept + 1, data);
    if (got > static_cast<std::ptrdiff_t>(kept))
      (void)counted(got - static_cast<std::ptrdiff_t>(kept));
    return got;
  }
  // The bytes of the source another run read (a chunk's, on a worker) and
  // the lines it wrote, now that its output joins this run's. Counted here,
  // on the engine's thread, where the counters and whoever watches live.
  void join_part(std::uint64_t bytes, std::uint64_t lines) {
    counters_.lines_written += lines;
    if (bytes == 0) return;
    counters_.bytes_read += bytes;
    tell();
  }
  ByteSource& raw() { return source_; }
  // The source's views; null for a source that is read.
  SourceViews* views() const { return views_; }
  RunCounters& counters() { return counters_; }
  ProgressHook* progress() const { return progress_; }
  bool can_reread() const { return source_.can_reread(); }
  bool read_at(std::uint64_t offset, char* dst, std::size_t size) {
    return source_.read_at(offset, dst, size);
  }
  void release_before(std::uint64_t offset) { source_.release_before(offset); }

 private:
  std::ptrdiff_t counted(std::ptrdiff_t got) {
    if (got > 0) {
      counters_.bytes_read += static_cast<std::uint64_t>(got);
      tell();
    }
    return got;
  }
  void tell() {
    if (progress_ != nullptr) progress_->on_read(counters_.bytes_read, counters_.lines_written);
  }

  ByteSource& source_;
  SourceViews* const views_;
  RunCounters& counters_;
  ProgressHook* const progress_;
};

}  // namespace relinx
