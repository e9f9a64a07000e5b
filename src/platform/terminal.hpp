// SPDX-License-Identifier: MIT
#pragma once

// Text for a person, as each platform shows it: the line that says which
// file and why, and the progress display's terminal.
#include <cstdio>
#include <string_view>

namespace relinx {

// Writes `text` (UTF-8; a name in it as WTF-8) to `stream`, as the place it
// goes shows text. On a Windows console as the UTF-16 of those characters
// (WriteConsoleW): the console shows bytes in its own code page, where a
// name's UTF-8 would be other letters. Anywhere else (a terminal, a file, a
// pipe), and for bytes that are no WTF-8, the bytes as they are.
void write_shown_text(std::FILE* stream, std::string_view text);

// Whether `terminal` takes the code that erases to the end of the line
// (ESC [ K), switching it on where it must be (a Windows console's virtual
// terminal processing). False for a console that has none (before Windows
// 10): a display there overwrites with spaces instead.
bool terminal_erases_lines(std::FILE* terminal);

}  // namespace relinx
