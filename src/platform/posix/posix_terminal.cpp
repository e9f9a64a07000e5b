// SPDX-License-Identifier: MIT
// On POSIX text goes as bytes, and every terminal in use erases a
// line's end with ESC [ K.
#include "platform/terminal.hpp"

namespace relinx {

void write_shown_text(std::FILE* stream, std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stream);
}

bool terminal_erases_lines(std::FILE*) {
  return true;
}

}  // namespace relinx
