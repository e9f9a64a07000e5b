// SPDX-License-Identifier: MIT
// The engine against what its threads do for it: writes behind a stream
// or after a file's chunks that fail part way, and chunks read on workers
// that the run must still count.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/rewrite.hpp"
#include "fixtures.hpp"
#include "memory_io.hpp"

namespace relinx {
namespace {

using testing::MemorySource;
using testing::reference_rewrite;

std::string dense_lines(std::size_t count) {
  return testing::numbered_lines(count);
}

// Fails its `failing`-th write (counting from 1) and takes every other one,
// as a destination whose error passes (a disk that gets room back) would:
// only the engine can keep the output free of gaps.
class OneFailingWriteSink final : public ByteSink {
 public:
  explicit OneFailingWriteSink(std::size_t failing) : failing_(failing) {}

  bool write(const char* src, std::size_t size) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (++calls_ == failing_) return false;
    data_.append(src, size);
    return true;
  }
  std::string data() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t failing_;
  std::size_t calls_ = 0;
  std::string data_;
};

// Whatever thread writes, a failed write is the end of the output: what
// the sink holds is the output up to that write, and nothing after it.
TEST(RewriteWriteBehind, NothingIsWrittenAfterAFailedWrite) {
  const std::string input = dense_lines(40000);
  const std::string expected = reference_rewrite(input, "hit", "HIT");
  enum Way { in_line, behind, in_chunks };
  for (const Way way : {in_line, behind, in_chunks}) {
    for (std::size_t failing : {1, 2, 3}) {
      SCOPED_TRACE(std::string(way == in_line  ? "written in line"
                               : way == behind ? "written behind"
                                               : "a file in chunks") +
                   ", write " + std::to_string(failing) + " fails");
      RewriteOptions options;
      options.block_size = 4096;
      options.output_size = 4096;
      testing::use_threads(options, way != in_line, 16 * 1024);
      // A pipe's reads (each a few lines, so that there are many writes),
      // or a file's in chunks.
      MemorySource source(input, /*rereadable=*/way == in_chunks, 4096);
      OneFailingWriteSink sink(failing);
      EXPECT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::write_error);
      const std::string got = sink.data();
      EXPECT_LT(got.size(), expected.size());
      EXPECT_TRUE(expected.compare(0, got.size(), got) == 0) << "a gap in the output";
    }
  }
}

class RecordingProgress final : public ProgressHook {
 public:
  void on_read(std::uint64_t bytes_read, std::uint64_t lines_written) override {
    if (bytes_read < last_bytes) went_back = true;
    last_bytes = bytes_read;
    last_lines = lines_written;
    ++reports;
  }
  std::uint64_t last_bytes = 0;
  std::uint64_t last_lines = 0;
  std::size_t reports = 0;
  bool went_back = false;
};

// The progress display counts every byte read, whichever thread read it:
// a file in chunks on workers, a stream read in line, a file viewed in
// windows.
TEST(RewriteProgress, CountsEveryByteWhoeverReadIt) {
  const std::string input = dense_lines(20000) + "last line without a hit";
  struct Kind {
    const char* name;
    bool rereadable;
    bool threads;
    std::size_t view_window;
  };
  for (const Kind& kind :
       {Kind{"file in chunks", true, true, 0}, Kind{"file read in line", true, false, 0},
        Kind{"stream written behind", false, true, 0},
        Kind{"file viewed", true, false, 64 * 1024}}) {
    SCOPED_TRACE(kind.name);
    RewriteOptions options;
    options.block_size = 16 * 1024;
    options.output_size = 16 * 1024;
    testing::use_threads(options, kind.threads, 64 * 1024);
    RecordingProgress progress;
    options.progress = &progress;
    // Reads capped as a pipe caps them, so that there are many.
    MemorySource source(input, kind.rereadable, 16 * 1024);
    if (kind.view_window != 0) source.with_views(kind.view_window);
    testing::StringSink sink;
    ASSERT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::ok);
    EXPECT_TRUE(testing::same_bytes(sink.data, reference_rewrite(input, "hit", "HIT")));
    EXPECT_EQ(progress.last_bytes, input.size());
    EXPECT_GT(progress.reports, 1u);
    EXPECT_FALSE(progress.went_back);
  }
}

}  // namespace
}  // namespace relinx
