// SPDX-License-Identifier: MIT
// The engine on lines longer than its window: read again, spilled, or seen through views that never
// grow.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "memory_io.hpp"
#include "rewrite_feeds.hpp"
#include "search/kernels.hpp"
#include "test_names.hpp"

namespace relinx {
namespace {

using namespace testing;
using namespace std::string_literals;

TEST(RewriteLongLines, ReadsTheStartOfALongLineAgainInsteadOfHoldingIt) {
  const std::string input = std::string(100000, 'z') + "hit\n";
  MemorySource source(input);
  StringSink sink;
  ASSERT_EQ(rewrite_lines(source, sink, "hit", "!", {1024, 1024}), RewriteResult::ok);
  EXPECT_EQ(sink.data, std::string(100000, 'z') + "!\n");
  // The line's start, all of it but what the last window holds (a block
  // and at most half of one kept), read back one block of 1024 at a time:
  // [0, 99328) in 97 reads, and the source is read only once.
  EXPECT_EQ(source.rereads(), 97u);
}

// Seen through views, the source is scanned where its bytes lie, in windows
// that never grow with a line: a long line's start is read again instead.
TEST(RewriteLongLines, ViewedSourceIsScannedInWindowsThatDoNotGrow) {
  const std::string input = "a hit\n" + std::string(100000, 'z') + "hit\n" + many_hits(2000);
  for (const bool behind : {false, true}) {
    MemorySource source(input);
    source.with_views(4096);
    StringSink sink;
    RewriteOptions options{1024, 1024};
    options.write_behind = behind;
    ASSERT_EQ(rewrite_lines(source, sink, "hit", "!", options), RewriteResult::ok);
    EXPECT_EQ(sink.data, reference_rewrite(input, "hit", "!"));
    EXPECT_GT(source.views_shown(), input.size() / 4096);
    EXPECT_LE(source.largest_view(), 4096u);
    // The long line's start that left its 4096-byte window, one block of
    // 1024 bytes a read: the same whether the output is written behind.
    EXPECT_EQ(source.rereads(), 96u);
  }
}

// A view's bytes can vanish under the run (a mapped file cut short), which
// the engine's guard catches, but the sink's write would not: they reach the
// sink only through the output buffer's copy, even where a run of whole
// buffers could go from the view straight to the sink, in line or behind.
TEST(RewriteLongLines, ViewedBytesReachTheSinkOnlyThroughACopy) {
  const std::string input =
      many_hits(50) + "hit " + std::string(20000, 'r') + "\n" + std::string(30000, 'z') + "hit\n";
  for (const bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "written behind" : "written in line");
    MemorySource source(input);
    source.with_views(8192);
    // Written behind, the sink sees a buffer after the engine has moved to
    // later views: every view is kept to be told apart.
    source.keep_views();
    struct Watching final : ByteSink {
      explicit Watching(const MemorySource& watched) : source(watched) {}
      bool write(const char* src, std::size_t size) override {
        from_view = from_view || source.in_view(src);
        data.append(src, size);
        return true;
      }
      const MemorySource& source;
      std::string data;
      bool from_view = false;
    } sink(source);
    RewriteOptions options{1024, 256};
    options.write_behind = behind;
    ASSERT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::ok);
    EXPECT_TRUE(testing::same_bytes(sink.data, reference_rewrite(input, "hit", "HIT")));
    EXPECT_FALSE(sink.from_view);
  }
}

// A stream's long line goes to the spill, not into a growing window: the
// spill holds the start of the one line being scanned, and is cleared for
// the next long line, so it never holds more than the longest line.
TEST(RewriteLongLines, StreamSpillsTheStartOfALongLine) {
  const std::string line1 = std::string(50000, 'z') + "hit\n";
  const std::string line2 = std::string(30000, 'y') + "\n";
  const std::string line3 = std::string(40000, 'w') + "hit\n";
  const std::string input = line1 + line2 + line3 + "hit short\n";
  MemorySpill spill;
  const Feed feed{.block_size = 1024,
                  .output_size = 1024,
                  .source = FeedSource::spilling_stream,
                  .max_read = kNever,
                  .kernel = runnable_kernels().back()};
  MemorySource source(input, false);
  StringSink sink;
  ASSERT_EQ(rewrite_lines(source, sink, "hit", "!", options_for(feed, &spill)), RewriteResult::ok);
  EXPECT_EQ(sink.data, reference_rewrite(input, "hit", "!"));
  EXPECT_GT(spill.largest, 30000u);
  EXPECT_LE(spill.largest, line1.size());
  // Cleared for the last long line: what it holds now is of that line alone.
  EXPECT_LE(spill.data.size(), line3.size());
}

// Nowhere to spill, or a spill that fills up: "out of memory", with every
// line completed before the long one written.
TEST(RewriteLongLines, SpillThatCannotBeHadOrWrittenIsOutOfMemory) {
  const std::string input = "hit 1\nmiss\nhit 2\n" + std::string(100000, 'z') + "hit\n";
  for (const bool opens : {false, true}) {
    SCOPED_TRACE(opens ? "spill fills up" : "no spill");
    RewriteOptions options = options_for({.block_size = 1024,
                                          .output_size = 64,
                                          .source = FeedSource::spilling_stream,
                                          .max_read = kNever,
                                          .kernel = runnable_kernels().back()});
    options.open_spill = [opens]() -> std::unique_ptr<SpillStore> {
      if (!opens) return nullptr;
      return std::make_unique<MemorySpill>(20000);
    };
    MemorySource source(input, false);
    StringSink sink;
    EXPECT_EQ(rewrite_lines(source, sink, "hit", "!", options), RewriteResult::out_of_memory);
    EXPECT_EQ(sink.data, "! 1\n! 2\n");
  }
}

// What the source keeps to re-read by must not grow with the input in any
// mode: the engine releases what it will not ask for again as it goes.
TEST(RewriteLongLines, ReleasesWhatItWillNotReadAgainInEveryMode) {
  const std::string lines = numbered_lines(20000);
  const std::string long_hit = "hit" + std::string(200000, 'z') + "\n" + lines;
  struct Mode {
    const char* name;
    const std::string& input;
    const char* search;
  };
  for (const Mode& mode : {Mode{"empty search", lines, ""}, Mode{"line feed inside", lines, "a\nb"},
                           Mode{"whole window search", lines, "hit"},
                           Mode{"long line streamed out", long_hit, "hit"}}) {
    SCOPED_TRACE(mode.name);
    MemorySource source(mode.input);
    StringSink sink;
    // Released up to each read: checked as the output grows.
    struct Watch final : ByteSink {
      Watch(MemorySource& s, StringSink& o) : source(s), out(o) {}
      bool write(const char* src, std::size_t size) override {
        most_unreleased = std::max(most_unreleased, source.unreleased());
        return out.write(src, size);
      }
      MemorySource& source;
      StringSink& out;
      std::size_t most_unreleased = 0;
    } watch(source, sink);
    ASSERT_EQ(rewrite_lines(source, watch, mode.search, "X", {4096, 4096}), RewriteResult::ok);
    EXPECT_EQ(sink.data, reference_rewrite(mode.input, mode.search, "X"));
    // The window's block with the half block kept in front of it.
    EXPECT_LE(watch.most_unreleased, 2 * 4096u);
  }
}

}  // namespace
}  // namespace relinx
