// SPDX-License-Identifier: MIT
// Read and write errors part way: the run ends with what was rewritten before the fault.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cut_views.hpp"
#include "fixtures.hpp"
#include "memory_io.hpp"
#include "rewrite_feeds.hpp"
#include "search/kernels.hpp"
#include "test_names.hpp"

namespace relinx {
namespace {

using namespace testing;
using namespace std::string_literals;

struct Fault {
  std::size_t at;
  std::size_t block_size;
};

const std::string kFaultInput = "keep 1\ndrop\nkeep 2 " + std::string(3000, '.') + "\nkeep 3\n";
const Fault kFaults[] = {{0, 64}, {1, 1}, {7, 8}, {12, 4096}, {100, 64}, {3010, 16}, {3020, 4096}};

TEST(RewriteFaults, ReadErrorStopsWithWhatWasRewrittenBefore) {
  const std::string all = reference_rewrite(kFaultInput, "keep", "KEEP");
  for (const Fault& fault : kFaults) {
    for (int kind : {0, 1, 2}) {  // file, stream, viewed
      const bool rereadable = kind != 1;
      SCOPED_TRACE("fail at " + std::to_string(fault.at) + ", block " +
                   std::to_string(fault.block_size) +
                   (kind == 0   ? ", file"
                    : kind == 1 ? ", stream"
                                : ", viewed"));
      MemorySource source(kFaultInput, rereadable, kNever, fault.at);
      if (kind == 2) source.with_views(fault.block_size);
      StringSink sink;
      RewriteOptions options{fault.block_size, 32};
      // Both paths: a file in chunks, a view written behind.
      use_threads(options, kind == 0);
      options.write_behind = rereadable;
      EXPECT_EQ(rewrite_lines(source, sink, "keep", "KEEP", options), RewriteResult::read_error);
      // Every line completed before the fault is written; a line the fault
      // cut may be partly written; nothing is written that the rule would not.
      const std::size_t read_lines = kFaultInput.rfind('\n', fault.at - (fault.at != 0)) + 1;
      const std::string complete =
          reference_rewrite(kFaultInput.substr(0, fault.at == 0 ? 0 : read_lines), "keep", "KEEP");
      EXPECT_EQ(sink.data.compare(0, complete.size(), complete), 0) << sink.data;
      EXPECT_EQ(all.compare(0, sink.data.size(), sink.data), 0) << sink.data;
    }
  }
}

TEST(RewriteFaults, ReadErrorAfterTheLastHitIsStillReported) {
  const std::string input = "hit\n" + std::string(5000, '-') + "\n";
  MemorySource source(input, true, kNever, 4000);
  StringSink sink;
  EXPECT_EQ(rewrite_lines(source, sink, "hit", "ok", {256, 256}), RewriteResult::read_error);
  EXPECT_EQ(sink.data, "ok\n");
}

TEST(RewriteFaults, ReadErrorIsReportedForEmptyAndImpossibleSearches) {
  for (const char* search : {"", "a\nb"}) {
    MemorySource source("a\nb\nc\n", true, kNever, 3);
    StringSink sink;
    EXPECT_EQ(rewrite_lines(source, sink, search, "x", {2, 2}), RewriteResult::read_error)
        << "search '" << search << "'";
  }
}

TEST(RewriteFaults, WriteErrorStopsTheRunAndKeepsWhatWasWritten) {
  for (const Fault& fault : kFaults) {
    for (const char* search : {"keep", ""}) {
      for (const bool behind : {false, true}) {
        const std::string want = reference_rewrite(kFaultInput, search, "KEEP");
        if (fault.at >= want.size()) continue;
        SCOPED_TRACE("fail at " + std::to_string(fault.at) + ", search '" + search + "'" +
                     (behind ? ", written behind" : ""));
        MemorySource source(kFaultInput);
        StringSink sink(fault.at);
        RewriteOptions options{fault.block_size, 16};
        use_threads(options, behind);
        EXPECT_EQ(rewrite_lines(source, sink, search, "KEEP", options), RewriteResult::write_error);
        EXPECT_EQ(sink.data, want.substr(0, fault.at));
      }
    }
  }
}

// All the output fits in the buffer, so the only write is the final flush:
// its failure must still be the run's result.
TEST(RewriteFaults, WriteErrorInTheFinalFlushIsReported) {
  for (const char* search : {"keep", ""}) {
    SCOPED_TRACE(std::string("search '") + search + "'");
    MemorySource source(kFaultInput);
    StringSink sink(5);
    RewriteOptions options{64, 1 << 20};
    use_threads(options, std::string_view(search).empty());
    EXPECT_EQ(rewrite_lines(source, sink, search, "KEEP", options), RewriteResult::write_error);
    EXPECT_EQ(sink.data, reference_rewrite(kFaultInput, search, "KEEP").substr(0, 5));
  }
}

// A mapped file cut short under the run: whatever the output holds is
// whole lines of the file, and every line that ended before `whole_before`
// is among them.
::testing::AssertionResult kept_whole_lines(const std::string& out, const std::string& input,
                                            std::size_t whole_before) {
  const std::string all = reference_rewrite(input, "hit", "HIT");
  if (all.compare(0, out.size(), out) != 0 || (!out.empty() && out.back() != '\n')) {
    return ::testing::AssertionFailure()
           << out.size() << " bytes that are not whole lines of the rewrite, ending \""
           << printable(out, out.size() - std::min<std::size_t>(out.size(), 24), 24) << "\"";
  }
  const std::string must =
      reference_rewrite(input.substr(0, input.rfind('\n', whole_before) + 1), "hit", "HIT");
  if (out.size() < must.size()) {
    return ::testing::AssertionFailure()
           << out.size() << " bytes written, where the lines before the cut took " << must.size();
  }
  return ::testing::AssertionSuccess();
}

// Lines "line N\n" from `first` on, `bytes` of them at the least: lines
// without the search text.
std::string misses(std::size_t first, std::size_t bytes) {
  std::string text;
  for (std::size_t i = first; text.size() < bytes; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// A mapped file cut short once, where the run stands at the fault decides
// what the output must be told to keep: exactly the lines that ended before
// the cut, never a line less, never a line that was not in the file.
TEST(RewriteFaults, MappedFileCutOnceKeepsExactlyTheLinesBeforeTheCut) {
  if (const std::string why = why_no_cut_views(); !why.empty()) GTEST_SKIP() << why;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    std::string input;
    std::size_t window;  // bytes a view shows
    std::size_t view;    // the view (from 0) asked for when the file is cut
    std::size_t cut;     // the size it is cut to
  };
  const Case cases[] = {
      // The rest of the last line written is still queued at the fault; the
      // lines scanned after it are rewritten again from the view, from that
      // line's end, not from its first occurrence.
      {"the search text twice in the last line written", "a hit b hit c\n" + misses(0, 4 * page),
       8 * page, 0, 2 * page + 100},
      // The window ended after the line, so its rest went out with the
      // window's last bytes; the fault is in the next window (these two).
      {"the last line written whole before the window's end", "a hit b\n" + misses(0, 6 * page),
       2 * page, 1, 3 * page},
      {"the last line written at the window's end, cut in the next window",
       misses(0, 2 * page - 200) + "a hit b\n" + misses(1000, 4 * page), 2 * page, 1,
       2 * page + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CutViews source(c.input, c.window);
    ASSERT_TRUE(source.ready());
    source.cut_at_view(c.view, c.cut);
    StringSink sink;
    EXPECT_EQ(rewrite_lines(source, sink, "hit", "HIT", {page, 1 << 20}),
              RewriteResult::read_error);
    const std::string before = c.input.substr(0, c.input.rfind('\n', c.cut - 1) + 1);
    EXPECT_TRUE(same_bytes(sink.data, reference_rewrite(before, "hit", "HIT")));
  }
}

// The view a pass faulted in, cut again while the lines it had scanned
// ahead are rewritten from what is left of it: the lines the first pass
// kept, gathered and not yet written, stay. Dense hits, so that the pass
// scans a batch of lines ahead; the first cut at a page inside a view, so
// that the batch runs into it; the second takes the page before it, which
// holds the lines of the batch before the first cut.
TEST(RewriteFaults, MappedFileCutTwiceKeepsTheLinesBeforeTheFirstCut) {
  if (const std::string why = why_no_cut_views(); !why.empty()) GTEST_SKIP() << why;
  const std::string input = numbered_lines(20000);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (const std::size_t view : {std::size_t{0}, std::size_t{1}}) {
    for (const std::size_t pages : {std::size_t{5}, std::size_t{6}, std::size_t{7}}) {
      const std::size_t cut = pages * page;
      SCOPED_TRACE("cut at " + std::to_string(cut) + " when view " + std::to_string(view) +
                   " is asked for");
      CutViews source(input, 8 * page);
      ASSERT_TRUE(source.ready());
      source.cut_at_view(view, cut);
      // After the first pass's fault and the one of the look for whole
      // lines, when the lines scanned ahead are rewritten.
      source.cut_after_faults(2, cut - page);
      StringSink sink;
      EXPECT_EQ(rewrite_lines(source, sink, "hit", "HIT", {page, 1 << 20}),
                RewriteResult::read_error);
      EXPECT_TRUE(kept_whole_lines(sink.data, input, cut - page - 512));
    }
  }
}

// A file cut short while a piece of a line is being copied across the
// output buffer's end: the buffer is handed on in the middle of the copy,
// and the rest of the copy faults. Nothing of a line whose end was not
// copied may have reached the sink. The sink makes the cut itself, in line
// at its nth write, and written behind (after holding its first write long
// enough for the engine to wait for a free buffer, part way into a copy).
TEST(RewriteFaults, MappedFileCutWhileTheOutputIsHandedOnLeavesNoCutLine) {
  if (const std::string why = why_no_cut_views(); !why.empty()) GTEST_SKIP() << why;
  const std::string input = numbered_lines(40000);
  struct Cutting final : ByteSink {
    Cutting(CutViews& to_cut, std::size_t at_write, std::chrono::milliseconds hold)
        : source(to_cut), cut_at(at_write), held(hold) {}
    bool write(const char* src, std::size_t size) override {
      if (writes++ == cut_at) {
        std::this_thread::sleep_for(held);
        // Every byte from the output's length on is gone: the lines are
        // as long as they were, so the bytes being copied now are too.
        source.cut_to(data.size() / 4096 * 4096);
      }
      data.append(src, size);
      return true;
    }
    CutViews& source;
    const std::size_t cut_at;
    const std::chrono::milliseconds held;
    std::size_t writes = 0;
    std::string data;
  };
  // Lines whose rest is a line feed, and lines that fit in the buffer but
  // whose rest after the search text is most of it: that copy is handed on
  // part way, and the fault comes in a later piece of the same rest.
  std::string long_rests;
  for (std::size_t i = 0; long_rests.size() < input.size(); ++i) {
    long_rests += "hit " + std::to_string(i) + std::string(30, '.') + "\n";
  }
  const std::string* const texts[] = {&input, &long_rests};
  for (const std::string* text : texts) {
    for (const bool behind : {false, true}) {
      for (const std::size_t output : {std::size_t{61}, std::size_t{64}, std::size_t{67}}) {
        SCOPED_TRACE(std::string(text == &input ? "short lines, " : "long rests, ") +
                     (behind ? "written behind" : "written in line") + ", output " +
                     std::to_string(output));
        CutViews source(*text, 64 * 1024);
        ASSERT_TRUE(source.ready());
        Cutting sink(source, behind ? 0 : 200, std::chrono::milliseconds(behind ? 200 : 0));
        RewriteOptions options{4096, output};
        options.write_behind = behind;
        EXPECT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::read_error);
        EXPECT_TRUE(kept_whole_lines(sink.data, *text, 0));
      }
    }
  }
}

}  // namespace
}  // namespace relinx
