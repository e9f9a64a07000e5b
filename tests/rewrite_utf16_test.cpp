// SPDX-License-Identifier: MIT
// A source that begins with a UTF-16 mark: the UTF-16 table through every
// feed, in both byte orders, with and without text streams' CR LF; the
// property against the UTF-16 reference; texts that are no UTF-8; faults.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/utf16_rewriter.hpp"
#include "fixtures.hpp"
#include "memory_io.hpp"
#include "rewrite_feeds.hpp"
#include "test_names.hpp"

namespace relinx {
namespace {

using namespace testing;
using namespace std::string_literals;

// The source's units after its mark, and the output's after its own (an
// empty output has no mark), without and with text streams. `odd` is a
// byte after the units, an odd byte count; `odd_out` where it is written.
struct Utf16Case {
  // Used as the test's name by `as_test_name` and printed by `PrintTo`, so it must stay unique
  // within the table.
  const char* name;
  // Units after the mark; an empty string means the source is the mark alone, which the test adds
  // itself.
  std::u16string input;
  std::string search;
  std::string replace;
  // Output units after the output's mark; empty means the output is no bytes at all, because
  // `utf16_file` writes no mark for empty units with no odd byte.
  std::u16string expected;
  std::u16string expected_crlf;
  // Appended raw after the encoded units, so the source has an odd byte count; empty in most rows.
  std::string odd = "";
  // True when the expected output ends with the same odd byte, as in the rows where the odd byte
  // belongs to a written last line.
  bool odd_out = false;
};

// 6000 units, 12000 bytes once encoded, so the long-line rows carry one line far longer than any
// short line in the table.
const std::u16string kLongUnits(6000, u'x');

// Each row runs in both byte orders, without and with text streams, through every feed. For
// example, "search of a line feed alone" over `a\nb\r\nc` with ";" hits `a\n` and `b\r\n`, but not
// `c`, which has no line feed: "a;b\r;". With text streams CR LF counts as a line feed, giving
// "a;b;".
const Utf16Case kUtf16Cases[] = {
    {"drops lines without a hit", u"one hit\ntwo\nthree hit\n", "hit", "HIT",
     u"one HIT\nthree HIT\n", u"one HIT\r\nthree HIT\r\n"},
    {"only the mark", u"", "hit", "HIT", u"", u""},
    {"only the mark, every line", u"", "", "> ", u"", u""},
    {"no line matches: no mark either", u"alpha\nbeta\n", "gamma", "X", u"", u""},
    {"only the first occurrence", u"a-a-a\n", "a", "bb", u"bb-a-a\n", u"bb-a-a\r\n"},
    {"empty search prefixes every line", u"a\n\nb", "", "> ", u"> a\n> \n> b", u"> a\r\n> \r\n> b"},
    {"empty replacement removes", u"key=value\n", "key=", "", u"value\n", u"value\r\n"},
    {"non-ASCII search and replacement", u"Grüße aus Köln\nnichts\n", "Köln", "Zürich",
     u"Grüße aus Zürich\n", u"Grüße aus Zürich\r\n"},
    {"surrogate pair in the search", u"smile 😀 now\nplain\n", "😀", ":)", u"smile :) now\n",
     u"smile :) now\r\n"},
    {"surrogate pair in a line, written back", u"😀 hit 😀\n", "hit", "𝄞", u"😀 𝄞 😀\n", u"😀 𝄞 😀\r\n"},
    // The needle's bytes stand one byte off the units: no match.
    {"bytes of the needle off the units", u"\x6841\x6900\x4100\nhi\n", "hi", "HI", u"HI\n",
     u"HI\r\n"},
    {"an unpaired surrogate is a unit like any other", u"a\xD83Dhit\n\xDE00 hit\n", "hit", "!",
     u"a\xD83D!\n\xDE00 !\n", u"a\xD83D!\r\n\xDE00 !\r\n"},
    {"a surrogate pair does not match half of one", u"\xD83D\xD83D\xDE00\n\xD83D\n", "😀", "ok",
     u"\xD83Dok\n", u"\xD83Dok\r\n"},
    {"NUL and Ctrl-Z units are kept", u"a\0b\x1a hit\nz\n"s, "hit", "H", u"a\0b\x1a H\n"s,
     u"a\0b\x1a H\r\n"s},
    {"lines ending CR LF", u"k hit\r\nv\r\nhit\r\n", "hit", "HIT", u"k HIT\r\nHIT\r\n",
     u"k HIT\r\nHIT\r\n"},
    {"a lone CR stays", u"a\rhit\rb\n", "hit", "H", u"a\rH\rb\n", u"a\rH\rb\r\n"},
    {"search ending in a line feed", u"ab\nab c\r\ncab\r\n", "ab\n", "!", u"!", u"!c!"},
    {"search of a line feed alone", u"a\nb\r\nc", "\n", ";", u"a;b\r;", u"a;b;"},
    {"search ending in CR", u"a\r\nb\rc\n", "\r", "|", u"a|\nb|c\n", u"b|c\r\n"},
    {"search of CR LF", u"a\r\nb\r\r\nc\n", "\r\n", "|", u"a|b\r|", u"b|"},
    {"a line feed before the end matches nothing", u"a\nb\n", "a\nb", "X", u"", u""},
    {"replacement with a line feed", u"a hit b\n", "hit", "1\n2", u"a 1\n2 b\n", u"a 1\r\n2 b\r\n"},
    {"needle longer than 16 bytes", u"the quick brown fox\nslow\n", "quick brown", "QB",
     u"the QB fox\n", u"the QB fox\r\n"},
    {"odd byte ends the last line, written", u"x\nlast hit", "hit", "H", u"last H", u"last H",
     "\x41", true},
    {"odd byte ends a dropped last line", u"hit\nlast", "hit", "H", u"H\n", u"H\r\n", "\x41"},
    {"odd byte alone after a line feed is a line", u"hit\n", "", ">", u">hit\n>", u">hit\r\n>",
     "\x0a", true},
    {"long line, hit at its end", kLongUnits + u"END\nshort\n", "END", "!", kLongUnits + u"!\n",
     kLongUnits + u"!\r\n"},
    {"long line, hit at its start", u"S" + kLongUnits + u"\r\nS\n", "S", "", kLongUnits + u"\r\n\n",
     kLongUnits + u"\r\n\r\n"},
    {"long line without a hit between hits", u"a1\n" + kLongUnits + u"\na2\n", "a", "b",
     u"b1\nb2\n", u"b1\r\nb2\r\n"},
};

// Lets googletest show a failing case by its name rather than by its raw units.
void PrintTo(const Utf16Case& c, std::ostream* os) {
  *os << c.name;
}

// A case's source or output in one byte order: the mark, the units, the odd byte.
std::string utf16_file(std::u16string_view units, bool little_endian, std::string_view odd = "") {
  // An empty output has no mark, so no units and no odd byte give no bytes at all.
  if (units.empty() && odd.empty()) return "";
  // FF FE starts a little-endian file and FE FF a big-endian one; the units are encoded in that
  // order and the odd byte follows unencoded.
  return (little_endian ? "\xff\xfe"s : "\xfe\xff"s) + bytes_of(units, little_endian) +
         std::string(odd);
}

// Runs the engine over an in-memory source shaped by `feed` and returns every byte the sink
// received, so callers can compare it with the expected file.
std::string rewrite_utf16_through(const Feed& feed, std::string_view input, std::string_view search,
                                  std::string_view replace, bool crlf) {
  // The feed sets whether the source can be read again and the most it returns per read.
  MemorySource source(input, feed.rereadable(), feed.max_read);
  // Only feeds with a nonzero window offer views of the source.
  if (feed.window() != 0) source.with_views(feed.window(), feed.refuse_after);
  StringSink sink;
  RewriteOptions options = options_for(feed);
  // Set after `options_for`, so this flag, not the feed, decides whether CR LF counts as a line
  // end.
  options.text_streams = crlf;
  // EXPECT rather than ASSERT, so the written bytes still come back and the caller's comparison
  // reports the difference.
  EXPECT_EQ(rewrite_lines(source, sink, search, replace, options), RewriteResult::ok);
  return sink.data;
}

class Utf16Cases : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16Cases, SameBytesThroughEveryFeedInBothByteOrders) {
  const Utf16Case& c = GetParam();
  for (const bool little_endian : {true, false}) {
    const std::string input = utf16_file(c.input, little_endian, c.odd);
    // An empty case still needs the mark, or the source would not start as UTF-16; "only the mark"
    // becomes just FF FE or FE FF.
    const std::string source = input.empty() ? (little_endian ? "\xff\xfe"s : "\xfe\xff"s) : input;
    for (const bool crlf : {false, true}) {
      SCOPED_TRACE(std::string(little_endian ? "little-endian" : "big-endian") +
                   (crlf ? ", text streams" : ""));
      // The odd byte appears in the expected bytes only when the row says it is written.
      const std::string expected =
          utf16_file(crlf ? c.expected_crlf : c.expected, little_endian, c.odd_out ? c.odd : "");
      // The table is first checked against the reference, so a wrong row fails as the table's
      // fault before any feed runs.
      ASSERT_TRUE(same_bytes(reference_utf16_rewrite(source, c.search, c.replace, crlf), expected))
          << "table is wrong";
      // Every feed must give byte for byte the same output.
      for (const Feed& feed : all_feeds()) {
        SCOPED_TRACE(describe(feed));
        ASSERT_TRUE(
            same_bytes(rewrite_utf16_through(feed, source, c.search, c.replace, crlf), expected));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Utf16Cases, ::testing::ValuesIn(kUtf16Cases),
                         [](const auto& test) { return as_test_name(test.param.name); });

// Random units over a tiny alphabet (line ends, CRs, a surrogate pair and
// its halves alone, bytes the needles share off the units), random
// needles of those characters, an odd byte now and then.
TEST(Utf16Property, MatchesTheReferenceOnRandomInputs) {
  // A fixed seed makes every failing round reproducible.
  std::mt19937 rng(20261218);
  // Holds the surrogate pair's two halves as separate letters, so random text gets both whole
  // pairs and lone halves.
  const std::u16string alphabet = u"ab\n\r\xD83D\xDE00\x6100";
  const std::vector<std::string> pieces = {"a", "b", "\n", "\r", "😀", "ᄀ"};
  std::vector<Feed> feeds;
  for (const Feed& feed : all_feeds()) {
    // Feeds whose most per read is 3 and feeds with blocks over 64 are left out of the random
    // rounds.
    if (feed.max_read != 3 && feed.block_size <= 64) feeds.push_back(feed);
  }
  for (int round = 0; round < 300; ++round) {
    std::u16string units;
    // Up to 39 units per round.
    const std::size_t size = rng() % 40;
    for (std::size_t i = 0; i < size; ++i) units += alphabet[rng() % alphabet.size()];
    std::string search;
    std::string replace;
    // Zero to three pieces, so an empty search, which matches every line, is drawn too.
    for (std::size_t i = rng() % 4; i != 0; --i) search += pieces[rng() % pieces.size()];
    // Zero to two pieces, so an empty replacement, which removes the hit, is drawn too.
    for (std::size_t i = rng() % 3; i != 0; --i) replace += pieces[rng() % pieces.size()];
    const bool little_endian = rng() % 2 == 0;
    const bool crlf = rng() % 2 == 0;
    // One round in four ends the source on a lone raw byte, giving an odd byte count.
    const std::string odd = rng() % 4 == 0 ? "\x0a" : "";
    // Unlike `utf16_file`, always writes the mark, even when no units were drawn.
    const std::string input =
        (little_endian ? "\xff\xfe"s : "\xfe\xff"s) + bytes_of(units, little_endian) + odd;
    const std::string expected = reference_utf16_rewrite(input, search, replace, crlf);
    const Feed& feed = feeds[rng() % feeds.size()];
    SCOPED_TRACE("round " + std::to_string(round) + ", " + describe(feed) + ", input " +
                 printable(input, 0, 100) + ", search " + printable(search, 0, 20) +
                 (crlf ? ", text streams" : ""));
    // The trace names the round, the feed and the start of the input, so a failure can be rebuilt.
    ASSERT_TRUE(same_bytes(rewrite_utf16_through(feed, input, search, replace, crlf), expected));
  }
}

TEST(Utf16Texts, NotWellFormedUtf8IsRefusedBeforeAnythingIsWritten) {
  // The mark makes the source UTF-16, so the search and the replacement must be well-formed UTF-8
  // before they can be used.
  const std::string source = utf16_file(u"hit\n", true);
  struct Texts {
    const char* name;
    std::string search;
    std::string replace;
  };
  // Each row has one malformed text, in the search or in the replacement.
  const Texts refused[] = {
      {"a Latin-1 byte", "caf\xe9", "x"},          {"in the replacement", "hit", "\xff"},
      {"a cut sequence", "\xe2\x82", "x"},         {"an overlong form", "\xc0\xaf", "x"},
      {"a surrogate's code", "\xed\xa0\xbd", "x"}, {"past U+10FFFF", "\xf4\x90\x80\x80", "x"},
  };
  for (const Texts& texts : refused) {
    for (const bool rereadable : {true, false}) {
      SCOPED_TRACE(std::string(texts.name) + (rereadable ? ", file" : ", stream"));
      MemorySource memory(source, rereadable);
      // `takes_texts` is checked only over a file source, whose mark can be read before the run.
      if (rereadable) {
        const RewriteMemory had({}, texts.search, memory);
        EXPECT_FALSE(had.takes_texts(texts.search, texts.replace));
      }
      StringSink sink;
      EXPECT_EQ(rewrite_lines(memory, sink, texts.search, texts.replace),
                RewriteResult::text_not_unicode);
      // Nothing at all is written, not even the mark.
      EXPECT_EQ(sink.data, "");
    }
  }
  // The same bytes in a source without a mark are bytes.
  MemorySource bytes("caf\xe9\n");
  StringSink sink;
  // Without a mark the same Latin-1 byte is matched as a plain byte, so "café" followed by a line
  // feed becomes "x\n".
  EXPECT_EQ(rewrite_lines(bytes, sink, "caf\xe9", "x"), RewriteResult::ok);
  EXPECT_EQ(sink.data, "x\n");
}

// A read error part way: every line before it is written whole, and the
// output is a start of the whole run's.
TEST(Utf16Faults, ReadErrorKeepsTheLinesBefore) {
  const std::string input =
      utf16_file(u"keep 1\ndrop\nkeep 2 " + std::u16string(3000, u'.') + u"\nkeep 3\n", true);
  // The output of a run without a fault; whatever a failed run writes must be a start of it.
  const std::string all = reference_utf16_rewrite(input, "keep", "KEEP", false);
  for (const std::size_t at : {1, 2, 9, 20, 40, 3000, 6030, 6040}) {
    for (const bool rereadable : {true, false}) {
      for (const std::size_t block : {16, 4096}) {
        SCOPED_TRACE("fail at " + std::to_string(at) + (rereadable ? ", file" : ", stream") +
                     ", block " + std::to_string(block));
        MemorySource source(input, rereadable, kNever, at);
        StringSink sink;
        RewriteOptions options{block, 32};
        // Spilled data is held in memory.
        options.open_spill = [] { return std::make_unique<MemorySpill>(); };
        // A stream may keep at most two blocks.
        options.stream_keep_limit = 2 * block;
        EXPECT_EQ(rewrite_lines(source, sink, "keep", "KEEP", options), RewriteResult::read_error);
        // The last line feed wholly read before the fault.
        const std::size_t lf = at < 2 ? std::string::npos : input.rfind("\n\0"s, at - 2);
        const std::string whole =
            lf == std::string::npos
                ? ""
                : reference_utf16_rewrite(input.substr(0, lf + 2), "keep", "KEEP", false);
        // The output must begin with every line that was wholly read.
        EXPECT_EQ(sink.data.compare(0, whole.size(), whole), 0) << printable(sink.data, 0, 80);
        // The output must also be a start of the run without a fault, with no line changed or out
        // of order.
        EXPECT_EQ(all.compare(0, sink.data.size(), sink.data), 0) << printable(sink.data, 0, 80);
      }
    }
  }
}

TEST(Utf16Faults, WriteErrorKeepsWhatWasWritten) {
  const std::string input = utf16_file(u"keep 1\ndrop\nkeep 2\n", false);
  // "keep" drops the "drop" line; the empty search keeps every line and prefixes it.
  for (const char* search : {"keep", ""}) {
    const std::string all = reference_utf16_rewrite(input, search, "KEEP", false);
    for (const std::size_t at : {0, 1, 2, 7, 20}) {
      SCOPED_TRACE("fail at " + std::to_string(at) + ", search '" + search + "'");
      MemorySource source(input);
      // The sink keeps the first `at` bytes it is given and then fails.
      StringSink sink(at);
      EXPECT_EQ(rewrite_lines(source, sink, search, "KEEP", {4, 4}), RewriteResult::write_error);
      // The sink holds exactly the first `at` bytes of the full output; at 0 it holds nothing, not
      // even the mark.
      EXPECT_EQ(sink.data, all.substr(0, at));
    }
  }
}

// A file's mark is seen before the run: it is planned as one pass, with
// no thread, no chunks and no probe of a mapping.
TEST(Utf16Plan, AFileIsPlannedAsOnePass) {
  const std::string input = utf16_file(u"hit\n", true);
  MemorySource source(input);
  source.with_views(64);
  RewriteOptions options = engine_options(64, 64, best_kernel(), true, 64);
  const RewriteMemory memory(options, "hit", source);
  ASSERT_TRUE(memory.ready());
  // The FF FE mark is read from the file before the run and gives the little-endian form.
  EXPECT_EQ(memory.text_form(), TextForm::utf16_le);
  // With that form the plan uses no helper, no workers and plain reading.
  EXPECT_EQ(memory.plan().helper, Helper::none);
  EXPECT_EQ(memory.plan().workers, 0u);
  EXPECT_EQ(memory.plan().strategy, Strategy::reading);
  MemorySource stream(input, false);
  // A stream's mark is not read before the run, so its text form is still unknown.
  EXPECT_EQ(RewriteMemory(options, "hit", stream).text_form(), std::nullopt);
}

}  // namespace
}  // namespace relinx
