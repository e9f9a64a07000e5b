// SPDX-License-Identifier: MIT
// A file's name as a person is shown it, on a terminal or in a log that
// will be read on one.
#pragma once

#include <string>

namespace relinx {

// Appends `name` to `line` with every character a terminal would act on, or
// could misread, as '?': C0 controls (a line feed, ESC), DEL, C1 controls
// whether encoded in UTF-8 (U+009B, a CSI to xterm) or raw (0x9B, a CSI to
// an 8-bit terminal), and each byte that is not part of well-formed UTF-8.
// Every other character, in any script, is appended as it is.
void append_shown_name(std::string& line, const char* name);

}  // namespace relinx
