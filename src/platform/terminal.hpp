// SPDX-License-Identifier: MIT
#pragma once

// A terminal, as each platform shows text on it: the line that says which
// file and why, and the progress display, both for a person reading
// standard error.
#include <cstdio>
#include <string_view>

namespace relinx {

// Writes `text` (UTF-8; a name in it as WTF-8) to `terminal`. On a Windows
// console it goes as the UTF-16 of those characters (WriteConsoleW): the
// console shows bytes in its own code page, where a name's UTF-8 would be
// other letters. Anywhere else, and for bytes that are no WTF-8, the bytes
// as they are.
void write_to_terminal(std::FILE* terminal, std::string_view text);

// Whether `terminal` takes the code that erases to the end of the line
// (ESC [ K), switching it on where it must be (a Windows console's virtual
// terminal processing). False for a console that has none (before Windows
// 10): a display there overwrites with spaces instead.
bool terminal_erases_lines(std::FILE* terminal);

}  // namespace relinx
