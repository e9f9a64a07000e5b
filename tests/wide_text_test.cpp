// SPDX-License-Identifier: MIT
#include "platform/wide_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relinx {
namespace {

using namespace std::string_literals;

// Each case: UTF-16 units, their WTF-8 bytes, and whether they are a text
// UTF-8 can hold (no lone surrogate).
struct Case {
  const char* name;
  // The `s` literals in kCases keep an embedded nul and build the string from the whole literal; a
  // bare literal converted to a string would end at the nul.
  std::u16string units;
  std::string bytes;
  bool unicode;
};

// WTF-8 writes a lone surrogate as the three bytes UTF-8 would give its code point: U+D800 is 1101
// 1000 0000 0000, so ED (1110 + 1101), A0 (10 + 100000), 80 (10 + 000000). A high followed by a
// low joins into one four-byte code point; in "two highs then low" only the second high finds its
// low.
const Case kCases[] = {
    {"empty", u"", "", true},
    {"ascii and nul", u"a\0b"s, "a\0b"s, true},
    {"two bytes", u"\u00e9", "\xc3\xa9", true},
    {"three bytes", u"\u2192\u65e5", "\xe2\x86\x92\xe6\x97\xa5", true},
    {"last before the surrogates", u"\ud7ff", "\xed\x9f\xbf", true},
    {"first after the surrogates", u"\ue000\uffff", "\xee\x80\x80\xef\xbf\xbf", true},
    {"a pair is one code point", u"\U0001F600", "\xf0\x9f\x98\x80", true},
    {"the last code point", u"\U0010FFFF", "\xf4\x8f\xbf\xbf", true},
    {"lone high", u"a\xd800"s, "a\xed\xa0\x80", false},
    {"lone low", u"\xdc00z"s, "\xed\xb0\x80z", false},
    {"high then not low", u"\xdbff\u0041"s, "\xed\xaf\xbf\x41", false},
    {"low before high", u"\xdc00\xd800"s, "\xed\xb0\x80\xed\xa0\x80", false},
    {"two highs then low", u"\xd800\xd83d\xde00"s, "\xed\xa0\x80\xf0\x9f\x98\x80", false},
};

// Every case goes to WTF-8 and back unchanged, lone surrogates included; only the strict UTF-8
// conversion refuses, and for each case the table marks as not unicode, where it succeeds its
// bytes equal the WTF-8 ones.
TEST(WideText, ConvertsEveryCaseBothWays) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wtf8_from_utf16(c.units), c.bytes);
    const std::optional<std::u16string> back = utf16_from_wtf8(c.bytes);
    // ASSERT returns from the test body on failure, so the dereference below never reads an empty
    // optional.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.units);
    const std::optional<std::string> text = utf8_from_utf16(c.units);
    EXPECT_EQ(text.has_value(), c.unicode);
    if (text) {
      EXPECT_EQ(*text, c.bytes);
    }
  }
}

// Each byte string here is one the encoder never produces: overlong forms (C0 80 is a two-byte
// nul), a code point past U+10FFFF (F4 90 80 80 is U+110000), a lead byte no sequence uses, a
// continuation with no lead, and sequences cut short by their end or by an ASCII byte (E2 needs
// two bytes of the form 10xxxxxx, and 41 is not one).
TEST(WideText, RefusesBytesThatNoNameGives) {
  struct Bad {
    const char* name;
    std::string bytes;
  };
  const Bad cases[] = {
      {"overlong nul", "\xc0\x80"},
      {"overlong slash", "\xe0\x80\xaf"},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf"},
      {"past the last code point", "\xf4\x90\x80\x80"},
      {"lead byte f5", "\xf5\x80\x80\x80"},
      {"lone continuation", "a\x80"},
      {"cut short", "\xe2\x86"},
      {"cut short by ascii", "\xe2\x41\x92"},
      {"cp1252 e acute", "caf\xe9"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(utf16_from_wtf8(c.bytes).has_value());
  }
}

// Every unit sequence of length 2 over the interesting units goes there and
// back unchanged: no two names meet in one byte string.
TEST(WideText, EveryShortNameComesBack) {
  // The units sit at each edge of the encoding: 7F/80 and 7FF/800 where the byte count changes,
  // and both ends of the high and low surrogate ranges. The 14 units give 196 pairs, among them
  // high-then-low, which joins into one code point, and low-then-high, which stays two three-byte
  // forms.
  const char16_t units[] = {0x0,    0x41,   0x7f,   0x80,   0x7ff,  0x800,  0xd7ff,
                            0xd800, 0xdbff, 0xdc00, 0xdfff, 0xe000, 0xfffd, 0xffff};
  for (char16_t a : units) {
    for (char16_t b : units) {
      const std::u16string name = {a, b};
      const std::optional<std::u16string> back = utf16_from_wtf8(wtf8_from_utf16(name));
      ASSERT_TRUE(back.has_value()) << int(a) << " " << int(b);
      EXPECT_EQ(*back, name) << int(a) << " " << int(b);
    }
  }
}

struct ArgumentsCase {
  const char* name;
  std::vector<std::u16string> units;
  std::vector<std::string> bytes;
  bool text_not_unicode;
};

// As the table expects: with exactly five arguments, the fourth and fifth are converted as strict
// UTF-8, and one holding a lone surrogate comes back empty and sets text_not_unicode; every other
// argument, and all of them at any other count, go through WTF-8.
const ArgumentsCase kArgumentsCases[] = {
    {"a full command line",
     {u"relinx", u"\u65e5.log", u"out", u"\u2192", u"X"},
     {"relinx", "\xe6\x97\xa5.log", "out", "\xe2\x86\x92", "X"},
     false},
    {"a lone surrogate in a path is a name",
     {u"relinx", u"a\xd800"s, u"out", u"s", u"r"},
     {"relinx", "a\xed\xa0\x80", "out", "s", "r"},
     false},
    {"in the program's name too",
     {u"\xdc00"s, u"in", u"out", u"s", u"r"},
     {"\xed\xb0\x80", "in", "out", "s", "r"},
     false},
    {"a lone surrogate in the search text",
     {u"relinx", u"in", u"out", u"\xd800"s, u"r"},
     {"relinx", "in", "out", "", "r"},
     true},
    {"and in the replacement",
     {u"relinx", u"in", u"out", u"s", u"b\xdc00"s},
     {"relinx", "in", "out", "s", ""},
     true},
    // Not five: no argument is a text, so every one converts.
    {"four arguments",
     {u"relinx", u"in", u"out", u"\xd800"s},
     {"relinx", "in", "out", "\xed\xa0\x80"},
     false},
    {"six arguments",
     {u"relinx", u"in", u"out", u"s", u"\xd800"s, u"x"},
     {"relinx", "in", "out", "s", "\xed\xa0\x80", "x"},
     false},
    {"empty texts", {u"relinx", u"in", u"out", u"", u""}, {"relinx", "in", "out", "", ""}, false},
    {"no arguments at all", {}, {}, false},
};

TEST(WideText, ArgumentsAsTheRunTakesThem) {
  for (const ArgumentsCase& c : kArgumentsCases) {
    SCOPED_TRACE(c.name);
    // arguments_from_utf16 takes views; these point into c.units, which outlives the call.
    const std::vector<std::u16string_view> units(c.units.begin(), c.units.end());
    const ArgumentBytes bytes = arguments_from_utf16(units);
    EXPECT_EQ(bytes.arguments, c.bytes);
    EXPECT_EQ(bytes.text_not_unicode, c.text_not_unicode);
  }
}

}  // namespace
}  // namespace relinx
