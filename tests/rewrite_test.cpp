// SPDX-License-Identifier: MIT
#include "engine/rewrite.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "memory_io.hpp"
#include "search/kernels.hpp"
#include "test_names.hpp"

namespace relinx {
namespace {

using testing::kNever;
using testing::MemorySource;
using testing::MemorySpill;
using testing::reference_rewrite;
using testing::StringSink;
using namespace std::string_literals;

// Every way the engine can be fed: block sizes down to one byte so that
// small inputs reach the refill, carry-over and long-line paths; sources
// that can and cannot be re-read; reads capped as a pipe caps them.
// A stream either spills a long line's start (kept in memory up to a few
// blocks) or, with nowhere to spill, holds the line whole. A source seen
// through views (as a mapped file is) shows windows of a block, and in one
// kind refuses the fourth view, so that the run goes on reading.
enum class SourceKind {
  file,               // read, and read again at offsets
  spilling_stream,    // read once; a long line's start spilled
  whole_line_stream,  // read once, nowhere to spill: long lines held whole
  viewed,             // seen in windows, as a mapped file is; read again at offsets
};

struct Feed {
  std::size_t block_size;
  std::size_t output_size;
  SourceKind source;
  std::size_t max_read;
  NamedKernel kernel;
  bool threaded = false;  // read ahead and written behind, on threads of their own
  // Viewed: the window of each view (0: a block), and the view after which
  // views are refused, so that the run goes on reading.
  std::size_t view_window = 0;
  std::size_t refuse_after = kNever;

  bool rereadable() const { return source == SourceKind::file || source == SourceKind::viewed; }
  bool spills() const { return source == SourceKind::spilling_stream; }
  std::size_t window() const {
    if (source != SourceKind::viewed) return 0;
    return view_window != 0 ? view_window : block_size;
  }
};

// The output buffer twice the block, but for a 3-byte block one byte, so
// that a write after every byte is met too.
std::size_t output_size_for(std::size_t block) {
  return block == 3 ? 1 : block * 2;
}

std::string describe(const Feed& feed) {
  static const char* const kSources[] = {"rereadable", "stream that spills", "stream", "viewed",
                                         "viewed, view 4 refused"};
  return "block " + std::to_string(feed.block_size) + ", output " +
         std::to_string(feed.output_size) + ", " + kSources[static_cast<int>(feed.source)] +
         ", max read " + (feed.max_read == kNever ? "any"s : std::to_string(feed.max_read)) +
         ", kernel " + std::string(feed.kernel.name) + (feed.threaded ? ", threads" : "");
}

// Every feed, or with RELINX_TEST_FEED set only those whose description
// holds that text (RELINX_TEST_FEED='block 3, output 1, stream that spills').
std::vector<Feed> all_feeds() {
  const char* const only = std::getenv("RELINX_TEST_FEED");
  std::vector<Feed> feeds;
  for (std::size_t block : {1, 2, 3, 5, 8, 64, 4096, 256 * 1024}) {
    // Each kind of source, a viewed one also with its fourth view refused.
    for (const auto& [source, refuse_after] :
         {std::pair{SourceKind::file, kNever}, std::pair{SourceKind::spilling_stream, kNever},
          std::pair{SourceKind::whole_line_stream, kNever}, std::pair{SourceKind::viewed, kNever},
          std::pair{SourceKind::viewed, std::size_t{3}}}) {
      for (std::size_t max_read : {std::size_t{1}, std::size_t{3}, kNever}) {
        for (const NamedKernel& kernel : runnable_kernels()) {
          // The best kernel's feeds with uncapped reads read ahead and write
          // behind on threads, the others in line: both paths meet every
          // block size and source. (Every feed threaded made the suite take
          // minutes: a block of one byte is a hand-over per byte.)
          const bool threaded = kernel.name == runnable_kernels().back().name && max_read == kNever;
          const Feed feed{.block_size = block,
                          .output_size = output_size_for(block),
                          .source = source,
                          .max_read = max_read,
                          .kernel = kernel,
                          .threaded = threaded,
                          .refuse_after = refuse_after};
          if (only == nullptr || describe(feed).find(only) != std::string::npos) {
            feeds.push_back(feed);
          }
        }
      }
    }
  }
  return feeds;
}

RewriteOptions options_for(const Feed& feed, MemorySpill* spill = nullptr) {
  RewriteOptions options;
  options.block_size = feed.block_size;
  options.output_size = feed.output_size;
  options.kernel = feed.kernel.kernel;
  options.write_behind = feed.threaded;
  options.read_ahead = feed.threaded;
  // Lines scanned on the reading thread for half the blocks, whatever the
  // timing, so that both ways and the switch between them are checked.
  options.prescan_when = PrescanWhen::every_other_block;
  // A file's second half on a thread of its own, whatever its size: with
  // room for a few blocks of its output, so that it finishes, stops at the
  // limit or runs out of room, each on some of the cases.
  options.halves_from = feed.threaded ? 1 : 0;
  options.second_half_output = feed.block_size * 8;
  options.halves_even_if_dense = true;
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

std::string rewrite(const Feed& feed, std::string_view input, std::string_view search,
                    std::string_view replace) {
  MemorySource source(input, feed.rereadable(), feed.max_read);
  if (feed.window() != 0) source.with_views(feed.window(), feed.refuse_after);
  StringSink sink;
  const RewriteResult result = rewrite_lines(source, sink, search, replace, options_for(feed));
  EXPECT_EQ(result, RewriteResult::ok);
  return sink.data;
}

struct Case {
  const char* name;
  std::string input;
  std::string search;
  std::string replace;
  std::string expected;
};

const std::string kLong(10000, 'x');

std::string many_hits(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + " hit\n";
  return text;
}

const Case kCases[] = {
    {"no line matches", "alpha\nbeta\n", "gamma", "X", ""},
    {"empty source", "", "a", "X", ""},
    {"empty source, empty search", "", "", "X", ""},
    {"drops lines without a hit", "one\ntwo\nthree\n", "t", "T", "Two\nThree\n"},
    {"only the first occurrence", "a-a-a\n", "a", "b", "b-a-a\n"},
    {"leftmost of overlapping occurrences", "aaaa\n", "aaa", "X", "Xa\n"},
    {"replacement is not searched again", "aa\n", "a", "aa", "aaa\n"},
    {"empty replacement removes", "key=value\n", "key=", "", "value\n"},
    {"percent signs are plain bytes", "100% %s\n", "%s", "%d%%", "100% %d%%\n"},
    {"last line without a line feed", "x\nab", "a", "A", "Ab"},
    {"occurrence ends the file", "x\nab", "b", "B", "aB"},
    {"empty search prefixes every line", "a\n\nb", "", ">", ">a\n>\n>b"},
    {"empty search, empty replacement", "a\nb\n", "", "", "a\nb\n"},
    {"search ending in a line feed matches at line end", "ab\nab c\ncab\n", "ab\n", "!", "!c!"},
    {"a line feed alone replaces line ends", "a\nb\nc", "\n", ";", "a;b;"},
    {"an occurrence never spans two lines", "a\nb\n", "a\nb", "X", ""},
    {"NUL bytes are searched and kept", "a\0b\0c\nz\n"s, "\0c"s, "!", "a\0b!\n"s},
    {"carriage returns are kept", "k\r\nv\r\n", "k", "K", "K\r\n"},
    {"needle longer than every line", "ab\nab\n", "abc", "X", ""},
    {"bytes above 0x7f", "\xff\xfe\n\xfe\n", "\xfe", "\x80", "\xff\x80\n\x80\n"},
    {"long line, hit at its end", kLong + "END\nshort\n", "END", "!", kLong + "!\n"},
    {"long line, hit at its start", "S" + kLong + "\n", "S", "", kLong + "\n"},
    {"long line, hit in the middle", kLong + "MID" + kLong + "\nMID\n", "MID", "-",
     kLong + "-" + kLong + "\n-\n"},
    {"hit across the old fixed piece size", std::string(8188, 'y') + "abcd\n", "abcd", "Z",
     std::string(8188, 'y') + "Z\n"},
    {"line of 8189 bytes keeps its line feed", std::string(8188, 'y') + "q\nnext q\n", "q", "Q",
     std::string(8188, 'y') + "Q\nnext Q\n"},
    {"long line without a hit between hits", "a1\n" + kLong + "\na2\n", "a", "b", "b1\nb2\n"},
    // A replacement as long as the needle is written over it in place.
    {"same-length replacement, long line", kLong + "MID" + kLong + "\nMID\n", "MID", "mid",
     kLong + "mid" + kLong + "\nmid\n"},
    {"same-length replacement, runs of lines", "ab\nab\nx\nab\nab\nab\nab\nab\ny\nab", "b", "c",
     "ac\nac\nac\nac\nac\nac\nac\nac"},
    // A replacement of up to 16 bytes is stored from 16 zero-padded ones,
    // longer ones as they are: each size at that edge, as long as the
    // needle (written over it in place where the window is ours) and not.
    {"same-length replacement of 15 bytes", "a <needle-of-15!> b\nnone\n<needle-of-15!>\n",
     "<needle-of-15!>", "[fifteen-bytes]", "a [fifteen-bytes] b\n[fifteen-bytes]\n"},
    {"same-length replacement of 16 bytes", "a <needle-of-16!!> b\nnone\n<needle-of-16!!>\n",
     "<needle-of-16!!>", "[sixteen-bytes!]", "a [sixteen-bytes!] b\n[sixteen-bytes!]\n"},
    {"same-length replacement of 17 bytes", "a <needle-of-17!!!> b\nnone\n<needle-of-17!!!>\n",
     "<needle-of-17!!!>", "[seventeen-bytes]", "a [seventeen-bytes] b\n[seventeen-bytes]\n"},
    {"replacement of 16 bytes", "a N b\nnone\nN\n", "N", "0123456789abcdef",
     "a 0123456789abcdef b\n0123456789abcdef\n"},
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class RewriteCases : public ::testing::TestWithParam<Case> {};

TEST_P(RewriteCases, SameBytesThroughEveryFeed) {
  const Case& c = GetParam();
  ASSERT_EQ(reference_rewrite(c.input, c.search, c.replace), c.expected) << "table is wrong";
  for (const Feed& feed : all_feeds()) {
    SCOPED_TRACE(describe(feed));
    EXPECT_EQ(rewrite(feed, c.input, c.search, c.replace), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RewriteCases, ::testing::ValuesIn(kCases), [](const auto& test) {
  return relinx::testing::as_test_name(test.param.name);
});

// Random inputs over a tiny alphabet, so that hits, near misses, empty lines
// and line feeds inside needles all turn up often.
TEST(RewriteProperty, MatchesTheReferenceOnRandomInputs) {
  std::mt19937 rng(20261215);
  const std::string alphabet = "ab\n\0"s;
  auto random_text = [&](std::size_t max_size) {
    std::string text(std::uniform_int_distribution<std::size_t>(0, max_size)(rng), ' ');
    for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
    return text;
  };
  for (int round = 0; round < 4000; ++round) {
    const std::string input = random_text(400);
    const std::string search = random_text(5);
    const std::string replace = random_text(3);
    const bool rereadable = rng() % 2 == 0;
    const bool second_choice = rng() % 2 == 0;
    const SourceKind source = rereadable ? (second_choice ? SourceKind::viewed : SourceKind::file)
                              : second_choice ? SourceKind::spilling_stream
                                              : SourceKind::whole_line_stream;
    const std::size_t block_size = std::size_t{1} + rng() % 40;
    const std::size_t output_size = std::size_t{1} + rng() % 40;
    const std::size_t max_read = rng() % 3 == 0 ? std::size_t{1} + rng() % 7 : kNever;
    const NamedKernel& kernel = runnable_kernels()[rng() % runnable_kernels().size()];
    const bool threaded = rng() % 2 == 0;
    const std::size_t view_window = std::size_t{1} + rng() % 40;
    const std::size_t refuse_after = rng() % 4 == 0 ? rng() % 5 : kNever;
    const Feed feed{.block_size = block_size,
                    .output_size = output_size,
                    .source = source,
                    .max_read = max_read,
                    .kernel = kernel,
                    .threaded = threaded,
                    .view_window = view_window,
                    .refuse_after = refuse_after};
    ASSERT_EQ(rewrite(feed, input, search, replace), reference_rewrite(input, search, replace))
        << "round " << round << ", " << describe(feed) << ", search size " << search.size();
  }
}

// Runs of matching lines enter the line-by-line mode and runs of misses
// leave it, at every position within a batch of scanned lines, with hits
// again after: a mode switch that loses or repeats its place in the batch
// writes lines twice or drops them.
TEST(RewriteModes, RunsOfHitsAndMissesSwitchModesAnywhereInABatch) {
  const std::vector<Feed> feeds = all_feeds();
  for (std::size_t hits = 0; hits <= 40; ++hits) {
    for (std::size_t misses : {1, 7, 8, 9, 31, 33}) {
      std::string input;
      for (std::size_t i = 0; i < hits; ++i) input += "h" + std::to_string(i) + " hit\n";
      for (std::size_t i = 0; i < misses; ++i) input += "m" + std::to_string(i) + "\n";
      for (std::size_t i = 0; i < 6; ++i) input += "a" + std::to_string(i) + " hit\n";
      input += "m\nlast hit";
      const std::string expected = reference_rewrite(input, "hit", "HIT");
      for (const Feed& feed : feeds) {
        // The table has those; with them all, the suite under TSan ran past
        // its time limit.
        if (feed.threaded && feed.block_size < 64) continue;
        if (feed.window() != 0 && feed.block_size < 4096) continue;
        ASSERT_EQ(rewrite(feed, input, "hit", "HIT"), expected)
            << hits << " hits, " << misses << " misses, " << describe(feed);
      }
    }
  }
}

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
    options.write_behind = options.read_ahead = behind;
    ASSERT_EQ(rewrite_lines(source, sink, "hit", "!", options), RewriteResult::ok);
    EXPECT_EQ(sink.data, reference_rewrite(input, "hit", "!"));
    EXPECT_GT(source.views(), input.size() / 4096);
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
    options.write_behind = options.read_ahead = behind;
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
                  .source = SourceKind::spilling_stream,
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
                                          .source = SourceKind::spilling_stream,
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
  const std::string lines = [] {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " hit\n";
    return text;
  }();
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
    // The window's block with the half block kept in front of it, and the
    // blocks read ahead.
    EXPECT_LE(watch.most_unreleased, (IoThread::kMaxReads + 2) * 4096u);
  }
}

// Reading ahead, the lines of each block read ahead are scanned on the
// reading thread; a block read in line afterwards (the run turned sparse,
// so nothing is read ahead) must be scanned afresh, not through the lines
// of the block that was in the same buffer before. Reads of 960 bytes and
// lines of 48 put the new block's line starts where the old one's were
// (its room in front, half a 1 KiB block and the 16-byte needle, is 11
// lines): a dense start, a run without hits that stops the reading ahead,
// then dense lines again, read in line. The last block read ahead is one
// scanned ahead in some of the cases.
TEST(RewriteModes, ABlockReadInLineIsNotScannedWithTheLinesOfTheOneBefore) {
  const std::string needle = "<sixteen-bytes!>";
  const auto line = [](std::string start) {
    start.resize(47, '.');
    return start + "\n";
  };
  for (int first = 100; first < 104; ++first) {
    SCOPED_TRACE(std::to_string(first) + " lines with a hit first");
    std::string input;
    // Dense enough to read ahead (a line written per 4 KiB read), then not,
    // until the last part has written as many lines again. Where reading
    // ahead stops moves with the count of the first lines.
    for (int i = 0; i < first; ++i) input += line(needle);
    while (input.size() < (std::size_t{1} << 20)) input += line("no needle here");
    for (int i = 0; i < 3000; ++i) input += line(i % 8 == 7 ? "no needle here" : needle);
    MemorySource source(input, true, 960);
    StringSink sink;
    RewriteOptions options{1024, 1024};
    options.read_ahead = true;
    options.write_behind = false;
    options.halves_from = 0;
    options.prescan_when = PrescanWhen::every_other_block;
    ASSERT_EQ(rewrite_lines(source, sink, needle, "HIT", options), RewriteResult::ok);
    EXPECT_TRUE(testing::same_bytes(sink.data, reference_rewrite(input, needle, "HIT")));
  }
}

// Big files are rewritten in halves with the tool's own settings: a second
// half sparse enough to finish, one so dense its thread gives up, a first
// block dense enough that no second thread starts, and lines too long for a
// line start to be found past the middle.
TEST(RewriteHalves, BigFilesGiveWhatOnePassGives) {
  const std::size_t size = 40u << 20;
  const auto text = [size](auto line_for) {
    std::string input;
    input.reserve(size + 4096);
    for (std::size_t i = 0; input.size() < size; ++i) input += line_for(i, input.size());
    return input;
  };
  const std::string pad(90, '.');
  const std::string cases[] = {
      text([&](std::size_t i, std::size_t) {
        return (i % 997 == 0 ? "hit " : "miss") + pad + "\n";
      }),
      text([&](std::size_t i, std::size_t at) {
        return (at > size / 2 || i % 997 == 0 ? "hit " : "miss") + pad + "\n";
      }),
      text([&](std::size_t i, std::size_t at) {
        return (at < (64u << 10) || i % 997 == 0 ? "hit " : "miss") + pad + "\n";
      }),
      text([&](std::size_t i, std::size_t at) {
        return (i % 2 == 0 && at >= (1u << 20) ? "hit " : "miss") +
               std::string(at < (1u << 20) ? 90 : 3 << 20, '.') + "\n";
      }),
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(&input - cases);
    MemorySource source(input);
    StringSink sink;
    ASSERT_EQ(rewrite_lines(source, sink, "hit", "HIT"), RewriteResult::ok);
    EXPECT_TRUE(testing::same_bytes(sink.data, reference_rewrite(input, "hit", "HIT")));
  }
}

// Lines "line N\n", every tenth "line N hit\n".
std::string every_tenth_hits(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += "line " + std::to_string(i) + (i % 10 == 0 ? " hit" : "") + "\n";
  }
  return text;
}

RewriteOptions in_halves(std::size_t second_half_output = 1 << 20) {
  RewriteOptions options{64, 64};
  options.halves_from = 1;
  options.second_half_output = second_half_output;
  options.halves_even_if_dense = true;
  return options;
}

// Waits, up to a few seconds, for another thread to get somewhere.
template <class Ready>
void wait_for(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ready() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// A file that the split reads at offsets only, `opened_size` bytes when it
// was opened: each test says what a read at an offset gives.
struct OffsetSource : ByteSource {
  explicit OffsetSource(std::uint64_t opened_size) : opened(opened_size) {}
  std::ptrdiff_t read(char*, std::size_t) override { return -1; }  // never read in order
  bool can_reread() const override { return true; }
  std::uint64_t size() const override { return opened; }
  bool read_at(std::uint64_t offset, char* dst, std::size_t size) override {
    return read_some_at(offset, dst, size) == static_cast<std::ptrdiff_t>(size);
  }
  // Up to `capacity` bytes of `text` from `offset`, none past `end`.
  static std::ptrdiff_t copy(std::string_view text, std::uint64_t offset, char* dst,
                             std::size_t capacity, std::size_t end) {
    if (offset >= end) return 0;
    const std::size_t size = std::min<std::size_t>(capacity, end - offset);
    std::memcpy(dst, text.data() + offset, size);
    return static_cast<std::ptrdiff_t>(size);
  }
  const std::uint64_t opened;
};

// The file cut short under the run, after the second thread read its
// half: the first half's reads end early, in the middle of a line, and the
// run ends there as one pass would, with nothing of the second half joined
// to that cut line.
TEST(RewriteHalves, AFileCutShortInTheFirstHalfEndsThere) {
  std::string input;
  for (int i = 0; i < 400; ++i) input += "hit " + std::to_string(i) + " of the lines\n";
  // Gone from `cut` to the middle; the second half reads as it was.
  struct CutSource final : OffsetSource {
    CutSource(std::string_view data, std::size_t at)
        : OffsetSource(data.size()), whole(data), cut(at) {}
    std::ptrdiff_t read_some_at(std::uint64_t offset, char* dst, std::size_t capacity) override {
      if (offset >= cut && offset < whole.size() / 2) return 0;
      return copy(whole, offset, dst, capacity, offset < cut ? cut : whole.size());
    }
    std::string_view whole;
    std::size_t cut;
  };
  for (const std::size_t cut : {input.size() / 4, input.size() / 4 + 7}) {
    CutSource source(input, cut);
    StringSink sink;
    RewriteOptions options = in_halves();
    options.read_ahead = options.write_behind = false;
    ASSERT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::ok);
    EXPECT_EQ(sink.data, reference_rewrite(input.substr(0, cut), "hit", "HIT")) << "cut " << cut;
  }
}

// A read error in either half, with the second thread's output finished
// or out of room: the error, and every line completed before it written,
// nothing after.
TEST(RewriteHalves, ReadErrorInEitherHalfKeepsWhatCameBefore) {
  const std::string input = every_tenth_hits(3000);
  const std::string all = reference_rewrite(input, "hit", "HIT");
  for (const std::size_t output : {std::size_t{256}, std::size_t{1} << 20}) {
    for (const double at : {0.1, 0.55, 0.7, 0.99}) {
      const std::size_t fail_at = static_cast<std::size_t>(static_cast<double>(input.size()) * at);
      SCOPED_TRACE("fail at " + std::to_string(fail_at) + ", output " + std::to_string(output));
      MemorySource source(input, true, kNever, fail_at);
      StringSink sink;
      EXPECT_EQ(rewrite_lines(source, sink, "hit", "HIT", in_halves(output)),
                RewriteResult::read_error);
      const std::string complete =
          reference_rewrite(input.substr(0, input.rfind('\n', fail_at - 1) + 1), "hit", "HIT");
      EXPECT_EQ(sink.data.compare(0, complete.size(), complete), 0);
      EXPECT_EQ(all.compare(0, sink.data.size(), sink.data), 0);
    }
  }
}

// A log a writer appends to: its last line is completed right after the
// second thread's read found the end, and the first half's reads wait
// until then. The run must not read on from there and take the line's
// rest for a line of its own: the output is the file's before or after.
TEST(RewriteHalves, ALastLineCompletedAfterTheSecondThreadSawTheEndIsNotCut) {
  struct GrowingSource final : OffsetSource {
    GrowingSource(std::string before, std::string more)
        : OffsetSource(before.size()), data(std::move(before)), grown(data + more) {}
    std::ptrdiff_t read_some_at(std::uint64_t offset, char* dst, std::size_t capacity) override {
      if (offset >= opened / 4 && offset < opened / 2) wait_for([this] { return appended.load(); });
      if (offset >= opened && !appended) {
        appended = true;  // written just after this read saw the end
        return 0;
      }
      const std::string& now = appended ? grown : data;
      return copy(now, offset, dst, capacity, now.size());
    }
    const std::string data;
    const std::string grown;
    std::atomic<bool> appended{false};
  };
  const std::string before = every_tenth_hits(3000) + "last hit abc";
  const std::string more = "def hit\n";
  GrowingSource source(before, more);
  StringSink sink;
  EXPECT_EQ(rewrite_lines(source, sink, "hit", "HIT", in_halves()), RewriteResult::ok);
  EXPECT_TRUE(sink.data == reference_rewrite(before, "hit", "HIT") ||
              sink.data == reference_rewrite(before + more, "hit", "HIT"))
      << sink.data.substr(sink.data.size() - 40);
}

// What the second thread read and wrote is counted as if this thread had:
// the progress display ends at the file's size, with every line written.
// The first half's reads wait until the second thread has read to the end,
// so that its work is the one taken, not redone.
TEST(RewriteHalves, BothHalvesAreCounted) {
  struct SecondHalfFirst final : OffsetSource {
    explicit SecondHalfFirst(std::string text) : OffsetSource(text.size()), data(std::move(text)) {}
    std::ptrdiff_t read_some_at(std::uint64_t offset, char* dst, std::size_t capacity) override {
      if (offset >= opened / 2) split_begun = true;  // the middle looked for
      if (offset < opened / 2 && split_begun) wait_for([this] { return end_seen.load(); });
      const std::ptrdiff_t got = copy(data, offset, dst, capacity, data.size());
      if (got == 0) end_seen = true;
      return got;
    }
    const std::string data;
    std::atomic<bool> split_begun{false};
    std::atomic<bool> end_seen{false};
  };
  struct Counts final : ProgressHook {
    void on_read(std::uint64_t bytes, std::uint64_t lines) override {
      last_bytes = bytes;
      last_lines = lines;
    }
    std::uint64_t last_bytes = 0;
    std::uint64_t last_lines = 0;
  };
  std::string input;
  std::uint64_t hits = 0;
  for (int i = 0; i < 20000; ++i) {
    const bool hit = i % 100 == 0;
    hits += hit ? 1 : 0;
    input += "line " + std::to_string(i) + (hit ? " hit" : "") + "\n";
  }
  SecondHalfFirst source(input);
  StringSink sink;
  Counts counts;
  RewriteOptions options = in_halves();
  options.read_ahead = options.write_behind = false;
  options.progress = &counts;
  ASSERT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::ok);
  ASSERT_TRUE(source.end_seen) << "the second half never read to the end";
  EXPECT_TRUE(testing::same_bytes(sink.data, reference_rewrite(input, "hit", "HIT")));
  EXPECT_EQ(counts.last_bytes, input.size());
  EXPECT_EQ(counts.last_lines, hits);
}

// The first half failing with an exception (a progress display out of
// memory) stops the second thread too: it must not rewrite its whole half
// for a run that has already failed.
TEST(RewriteHalves, AFailureInTheFirstHalfStopsTheSecond) {
  std::atomic<bool> failed{false};
  struct Throws final : ProgressHook {
    explicit Throws(std::atomic<bool>& flag) : failed(flag) {}
    void on_read(std::uint64_t, std::uint64_t) override {
      failed = true;
      throw std::bad_alloc();
    }
    std::atomic<bool>& failed;
  };
  // The second half's reads wait for the first half's failure, then count,
  // each after a pause: the first half only stops the second as it unwinds,
  // and a busy machine may hold it between the two for a while, but not for
  // the seconds the pauses of a quarter of the input would add up to.
  struct CountsLateReads final : OffsetSource {
    CountsLateReads(std::string_view text, std::atomic<bool>& flag)
        : OffsetSource(text.size()), data(text), failed(flag) {}
    std::ptrdiff_t read_some_at(std::uint64_t offset, char* dst, std::size_t capacity) override {
      const std::ptrdiff_t got = copy(data, offset, dst, capacity, data.size());
      if (got > 0 && offset > data.size() / 2) {
        wait_for([this] { return failed.load(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        late += static_cast<std::size_t>(got);
      }
      return got;
    }
    std::string_view data;
    std::atomic<bool>& failed;
    std::atomic<std::size_t> late{0};
  };
  // Sparse enough that nothing but the stop ends the second thread early.
  std::string input;
  for (int i = 0; i < 400000; ++i) {
    input += "line " + std::to_string(i) + (i % 1000 == 0 ? " hit" : "") + "\n";
  }
  CountsLateReads source(input, failed);
  StringSink sink;
  Throws progress(failed);
  RewriteOptions options = in_halves();
  options.block_size = 4096;
  options.progress = &progress;
  EXPECT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::out_of_memory);
  EXPECT_LT(source.late.load(), input.size() / 4);
}

// A fault in the middle of the input or the output: the right result, and
// the output is exactly what the rule gives up to the fault, never more.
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
      options.write_behind = options.read_ahead = rereadable;  // both paths
      options.prescan_when = PrescanWhen::every_other_block;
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
        options.write_behind = options.read_ahead = behind;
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
    options.write_behind = options.read_ahead = std::string_view(search).empty();
    EXPECT_EQ(rewrite_lines(source, sink, search, "KEEP", options), RewriteResult::write_error);
    EXPECT_EQ(sink.data, reference_rewrite(kFaultInput, search, "KEEP").substr(0, 5));
  }
}

}  // namespace
}  // namespace relinx
