// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relinx {

// The Windows command line is UTF-16; the run takes bytes. These are the two
// ways across, kept apart from the Windows API so that they build and are
// tested everywhere.
//
// UTF-16 there is any sequence of 16-bit units: a surrogate without its
// partner (a "lone surrogate") is possible, in a file name as in a typed text.

// A text, as the UTF-8 bytes of what was typed. Missing when it holds a lone
// surrogate, which has no UTF-8 form: any bytes put in its place would be
// bytes the user never typed.
std::optional<std::string> utf8_from_utf16(std::u16string_view text);

// A path, as WTF-8: UTF-8, with a lone surrogate written as the three bytes
// UTF-8 would give its code point. Every name converts, and
// utf16_from_wtf8() gives back the very same units, so a file whose name
// holds a lone surrogate still opens.
std::string wtf8_from_utf16(std::u16string_view path);

// The way back for a path. Missing for bytes that are not WTF-8 (not
// shortest-form UTF-8 with surrogates allowed), which wtf8_from_utf16()
// never makes.
std::optional<std::u16string> utf16_from_wtf8(std::string_view path);

// The command line's arguments as the run takes them, each converted as
// what it is: a full command line (five arguments) has its texts,
// arguments 3 and 4, as UTF-8 (utf8_from_utf16); the program's name, the
// paths and every argument of any other command line (only its usage line
// is said) are names, as WTF-8. A text that has no UTF-8 form is left
// empty, and `text_not_unicode` says so. Throws std::bad_alloc when memory
// runs out.
struct ArgumentBytes {
  std::vector<std::string> arguments;
  bool text_not_unicode = false;
};
ArgumentBytes arguments_from_utf16(const std::vector<std::u16string_view>& arguments);

}  // namespace relinx
