// SPDX-License-Identifier: MIT
// A POSIX terminal takes bytes as they are, and every one in use erases a
// line's end with ESC [ K.
#include "platform/terminal.hpp"

namespace relinx {

void write_to_terminal(std::FILE* terminal, std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), terminal);
}

bool terminal_erases_lines(std::FILE*) {
  return true;
}

}  // namespace relinx
