// SPDX-License-Identifier: MIT
#pragma once

// The engine's feeds: every way a source can reach it (block sizes down to
// one byte, sources that can and cannot be read again, reads capped as a
// pipe caps them, views, every kernel, threads or not), and a rewrite of
// an input through one of them. Shared by the engine's test files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rewrite.hpp"
#include "memory_io.hpp"
#include "search/kernels.hpp"

namespace relinx::testing {

using namespace std::string_literals;

// Every way the engine can be fed: block sizes down to one byte so that
// small inputs reach the refill, carry-over and long-line paths; sources
// that can and cannot be re-read; reads capped as a pipe caps them.
// A stream either spills a long line's start (kept in memory up to a few
// blocks) or, with nowhere to spill, holds the line whole. A source seen
// through views (as a mapped file is) shows windows of a block, and in one
// kind refuses the fourth view, so that the run goes on reading.
enum class FeedSource {
  file,               // read, and read again at offsets
  spilling_stream,    // read once; a long line's start spilled
  whole_line_stream,  // read once, nowhere to spill: long lines held whole
  viewed,             // seen in windows, as a mapped file is; read again at offsets
};

struct Feed {
  std::size_t block_size;
  std::size_t output_size;
  FeedSource source;
  std::size_t max_read;
  NamedKernel kernel;
  // A file in chunks on three workers, any other source written behind.
  bool threaded = false;
  // Threaded, a file: one worker beside the writer, as on two cores.
  bool one_worker = false;
  // Viewed: the window of each view (0: a block), and the view after which
  // views are refused, so that the run goes on reading.
  std::size_t view_window = 0;
  std::size_t refuse_after = kNever;

  bool rereadable() const { return source == FeedSource::file || source == FeedSource::viewed; }
  bool spills() const { return source == FeedSource::spilling_stream; }
  std::size_t window() const {
    if (source != FeedSource::viewed) return 0;
    return view_window != 0 ? view_window : block_size;
  }
};

// The output buffer twice the block, but for a 3-byte block one byte, so
// that a write after every byte is met too.
inline std::size_t output_size_for(std::size_t block) {
  return block == 3 ? 1 : block * 2;
}

// Each feed's own words: no two feeds share them, so that RELINX_TEST_FEED
// can name any one.
inline std::string describe(const Feed& feed) {
  static const char* const kSources[] = {"rereadable", "stream that spills", "stream", "viewed"};
  const std::string refused = feed.refuse_after == kNever
                                  ? ""
                                  : ", view " + std::to_string(feed.refuse_after + 1) + " refused";
  const std::string window =
      feed.view_window == 0 ? "" : ", view window " + std::to_string(feed.view_window);
  return "block " + std::to_string(feed.block_size) + ", output " +
         std::to_string(feed.output_size) + ", " + kSources[static_cast<int>(feed.source)] +
         window + refused + ", max read " +
         (feed.max_read == kNever ? "any"s : std::to_string(feed.max_read)) + ", kernel " +
         std::string(feed.kernel.name) + (feed.threaded ? ", threads" : "") +
         (feed.one_worker ? ", one worker" : "");
}

// Every feed, or with RELINX_TEST_FEED set only those whose description
// holds that text (RELINX_TEST_FEED='block 3, output 1, stream that spills').
inline std::vector<Feed> all_feeds() {
  const char* const only = std::getenv("RELINX_TEST_FEED");
  std::vector<Feed> feeds;
  for (std::size_t block : {1, 2, 3, 5, 8, 64, 4096, 256 * 1024}) {
    // Each kind of source, a viewed one also with its fourth view refused.
    for (const auto& [source, refuse_after] :
         {std::pair{FeedSource::file, kNever}, std::pair{FeedSource::spilling_stream, kNever},
          std::pair{FeedSource::whole_line_stream, kNever}, std::pair{FeedSource::viewed, kNever},
          std::pair{FeedSource::viewed, std::size_t{3}}}) {
      for (std::size_t max_read : {std::size_t{1}, std::size_t{3}, kNever}) {
        for (const NamedKernel& kernel : runnable_kernels()) {
          // The best kernel's feeds with uncapped reads have threads (a file
          // in chunks, any other source written behind), the others run in
          // line: both paths meet every block size and source. (Every feed
          // threaded made the suite take minutes: a block of one byte is a
          // hand-over per byte.)
          const bool threaded = kernel.name == runnable_kernels().back().name && max_read == kNever;
          const Feed feed{.block_size = block,
                          .output_size = output_size_for(block),
                          .source = source,
                          .max_read = max_read,
                          .kernel = kernel,
                          .threaded = threaded,
                          .refuse_after = refuse_after};
          Feed alone = feed;
          alone.one_worker = true;
          for (const Feed& each : {feed, alone}) {
            if (each.one_worker && !(threaded && source == FeedSource::file)) continue;
            if (only == nullptr || describe(each).find(only) != std::string::npos) {
              feeds.push_back(each);
            }
          }
        }
      }
    }
  }
  return feeds;
}

inline RewriteOptions options_for(const Feed& feed, MemorySpill* spill = nullptr) {
  RewriteOptions options =
      engine_options(feed.block_size, feed.output_size, feed.kernel.kernel, feed.threaded,
                     // Room for a few blocks of each chunk's output, so
                     // that some chunks fit and others stream.
                     feed.block_size * 2, feed.one_worker ? 1 : 3);
  if (feed.spills()) {
    options.stream_keep_limit = 2 * feed.block_size;
    options.open_spill = [spill]() -> std::unique_ptr<SpillStore> {
      if (spill == nullptr) return std::make_unique<MemorySpill>();
      // Hands the test's own store over, which the test outlives.
      struct Borrowed final : SpillStore {
        explicit Borrowed(MemorySpill& to) : to_(to) {}
        bool write_at(std::uint64_t o, const char* s, std::size_t n) override {
          return to_.write_at(o, s, n);
        }
        bool read_at(std::uint64_t o, char* d, std::size_t n) override {
          return to_.read_at(o, d, n);
        }
        void clear() override { to_.clear(); }
        MemorySpill& to_;
      };
      return std::make_unique<Borrowed>(*spill);
    };
  }
  return options;
}

inline std::string rewrite(const Feed& feed, std::string_view input, std::string_view search,
                           std::string_view replace) {
  MemorySource source(input, feed.rereadable(), feed.max_read);
  if (feed.window() != 0) source.with_views(feed.window(), feed.refuse_after);
  StringSink sink;
  const RewriteResult result = rewrite_lines(source, sink, search, replace, options_for(feed));
  EXPECT_EQ(result, RewriteResult::ok);
  return sink.data;
}

// Lines "line N hit\n", N from 0.
inline std::string many_hits(int count) {
  return numbered_lines(static_cast<std::size_t>(count));
}

}  // namespace relinx::testing
