// SPDX-License-Identifier: MIT
// A name as a person is shown it: nothing in it a terminal acts on.
#include "terminal_text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace relinx {
namespace {

std::string shown(const std::string& name) {
  std::string line;
  append_shown_name(line, name.c_str());
  return line;
}

// Each case pairs an input with the exact expected output; the cases expect one '?' for each byte
// of an invalid, incomplete or overlong sequence (three bytes give three), one '?' for a whole
// well-formed control character, and unchanged bytes for every other valid character.
TEST(TerminalText, EveryCharacterATerminalActsOnIsShownAsAQuestionMark) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "app.log", "app.log"},
      {"letters of any script",
       "\xe6\x97\xa5\xe6\x9c\xac.log \xc5\x81\xc3\xb3\x64\xc5\xba \xe2\x86\x92",
       "\xe6\x97\xa5\xe6\x9c\xac.log \xc5\x81\xc3\xb3\x64\xc5\xba \xe2\x86\x92"},
      {"four-byte character", "a\xf0\x9f\x98\x80z", "a\xf0\x9f\x98\x80z"},
      {"line feed and escape", "new\nline\x1b[2J", "new?line?[2J"},
      {"every C0 control", std::string("\x01\x02\x07\x08\x09\x0d\x1f"), "???????"},
      {"DEL",
       "a\x7f"
       "b",
       "a?b"},
      {"C1 in UTF-8: CSI, NEL, OSC",
       "a\xc2\x9b"
       "b\xc2\x85"
       "c\xc2\x9d"
       "d",
       "a?b?c?d"},
      {"first and last C1", "\xc2\x80\xc2\x9f", "??"},
      {"first character past C1", "\xc2\xa0", "\xc2\xa0"},
      {"raw C1 bytes",
       "a\x9b"
       "b\x85\x9d",
       "a?b??"},
      {"Latin-1, not UTF-8", "\xe9t\xe9", "?t?"},
      {"lead byte without its rest", "a\xe6\x97", "a??"},
      {"overlong slash", "\xc0\xaf", "??"},
      {"overlong C1", "\xe0\x82\x9b", "???"},
      {"surrogate", "\xed\xa0\x80", "???"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "????"},
      {"bytes that start nothing", "\xf8\xff\xfe", "???"},
  };
  // The name is streamed into the failure message so a failing entry is identified by its label
  // rather than by its bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(shown(c.in), c.out) << c.name;
  }
}

}  // namespace
}  // namespace relinx
