#include "rewrite.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "memory_io.hpp"
#include "search_kernels.hpp"
#include "test_names.hpp"

namespace relinx {
namespace {

using testing::kNever;
using testing::MemorySource;
using testing::reference_rewrite;
using testing::StringSink;
using namespace std::string_literals;

// Every way the engine can be fed: block sizes down to one byte so that
// small inputs reach the refill, carry-over and long-line paths; sources
// that can and cannot be re-read; reads capped as a pipe caps them.
struct Feed {
  std::size_t block_size;
  std::size_t output_size;
  bool rereadable;
  std::size_t max_read;
  NamedKernel kernel;
};

std::vector<Feed> all_feeds() {
  std::vector<Feed> feeds;
  for (std::size_t block : {1, 2, 3, 5, 8, 64, 4096, 256 * 1024}) {
    for (bool rereadable : {true, false}) {
      for (std::size_t max_read : {std::size_t{1}, std::size_t{3}, kNever}) {
        for (const NamedKernel& kernel : runnable_kernels()) {
          feeds.push_back({block, block == 3 ? 1 : block * 2, rereadable, max_read, kernel});
        }
      }
    }
  }
  return feeds;
}

std::string describe(const Feed& feed) {
  return "block " + std::to_string(feed.block_size) + ", output " +
         std::to_string(feed.output_size) + (feed.rereadable ? ", rereadable" : ", stream") +
         ", max read " + (feed.max_read == kNever ? "any"s : std::to_string(feed.max_read)) +
         ", kernel " + std::string(feed.kernel.name);
}

std::string rewrite(const Feed& feed, std::string_view input, std::string_view search,
                    std::string_view replace) {
  MemorySource source(input, feed.rereadable, feed.max_read);
  StringSink sink;
  const RewriteResult result = rewrite_lines(
      source, sink, search, replace, {feed.block_size, feed.output_size, feed.kernel.kernel});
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
    const Feed feed{std::size_t{1} + rng() % 40, std::size_t{1} + rng() % 40, rng() % 2 == 0,
                    rng() % 3 == 0 ? std::size_t{1} + rng() % 7 : kNever,
                    runnable_kernels()[rng() % runnable_kernels().size()]};
    ASSERT_EQ(rewrite(feed, input, search, replace), reference_rewrite(input, search, replace))
        << "round " << round << ", " << describe(feed) << ", search size " << search.size();
  }
}

TEST(RewriteLongLines, ReadsTheStartOfALongLineAgainInsteadOfHoldingIt) {
  const std::string input = std::string(100000, 'z') + "hit\n";
  MemorySource source(input);
  StringSink sink;
  ASSERT_EQ(rewrite_lines(source, sink, "hit", "!", {1024, 1024}), RewriteResult::ok);
  EXPECT_EQ(sink.data, std::string(100000, 'z') + "!\n");
  EXPECT_GT(source.rereads(), 0u);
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
    for (bool rereadable : {true, false}) {
      SCOPED_TRACE("fail at " + std::to_string(fault.at) + ", block " +
                   std::to_string(fault.block_size) + (rereadable ? ", file" : ", stream"));
      MemorySource source(kFaultInput, rereadable, kNever, fault.at);
      StringSink sink;
      EXPECT_EQ(rewrite_lines(source, sink, "keep", "KEEP", {fault.block_size, 32}),
                RewriteResult::read_error);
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
  const std::string expected = reference_rewrite(kFaultInput, "keep", "KEEP");
  for (const Fault& fault : kFaults) {
    for (const char* search : {"keep", ""}) {
      const std::string want = reference_rewrite(kFaultInput, search, "KEEP");
      if (fault.at >= want.size()) continue;
      SCOPED_TRACE("fail at " + std::to_string(fault.at) + ", search '" + search + "'");
      MemorySource source(kFaultInput);
      StringSink sink(fault.at);
      EXPECT_EQ(rewrite_lines(source, sink, search, "KEEP", {fault.block_size, 16}),
                RewriteResult::write_error);
      EXPECT_EQ(sink.data, want.substr(0, fault.at));
    }
  }
}

}  // namespace
}  // namespace relinx
