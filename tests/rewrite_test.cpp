// SPDX-License-Identifier: MIT
// The engine's byte table through every feed, the property against the reference, and the switch
// between its scan modes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <random>
#include <set>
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

struct Case {
  const char* name;
  std::string input;
  std::string search;
  std::string replace;
  std::string expected;
};

const std::string kLong(10000, 'x');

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
    // Not at the start: FF FE there is a UTF-16 mark (rewrite_utf16_test.cpp).
    {"bytes above 0x7f", "\x7f\xff\xfe\n\xfe\n", "\xfe", "\x80", "\x7f\xff\x80\n\x80\n"},
    {"a mark after the first bytes is bytes", "x\n\xff\xfe hit\n\xfe\xff\n", "hit", "HIT",
     "\xff\xfe HIT\n"},
    {"one byte of a mark is bytes", "\xff", "\xff", "!", "!"},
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

// RELINX_TEST_FEED selects feeds by their words: two feeds with the same
// words could not be told apart, nor one of them run alone.
TEST(RewriteFeeds, EachFeedHasWordsOfItsOwn) {
  std::set<std::string> words;
  const std::vector<Feed> feeds = all_feeds();
  for (const Feed& feed : feeds) {
    EXPECT_TRUE(words.insert(describe(feed)).second) << describe(feed);
  }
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
    const FeedSource source = rereadable ? (second_choice ? FeedSource::viewed : FeedSource::file)
                              : second_choice ? FeedSource::spilling_stream
                                              : FeedSource::whole_line_stream;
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

// Dense stretches and sparse ones in chunks of one file: where a chunk's
// first line starts moves with the count of the first lines, and a chunk
// that starts in the middle of a mode must find its own lines.
TEST(RewriteModes, DenseAndSparseStretchesInChunksGiveWhatOnePassGives) {
  const std::string needle = "<sixteen-bytes!>";
  const auto line = [](std::string start) {
    start.resize(47, '.');
    return start + "\n";
  };
  for (int first = 100; first < 104; ++first) {
    SCOPED_TRACE(std::to_string(first) + " lines with a hit first");
    std::string input;
    for (int i = 0; i < first; ++i) input += line(needle);
    while (input.size() < (std::size_t{1} << 20)) input += line("no needle here");
    for (int i = 0; i < 3000; ++i) input += line(i % 8 == 7 ? "no needle here" : needle);
    MemorySource source(input, true, 960);
    StringSink sink;
    RewriteOptions options{1024, 1024};
    use_threads(options, true, 64 * 1024 + first);
    ASSERT_EQ(rewrite_lines(source, sink, needle, "HIT", options), RewriteResult::ok);
    EXPECT_TRUE(testing::same_bytes(sink.data, reference_rewrite(input, needle, "HIT")));
  }
}

}  // namespace
}  // namespace relinx
