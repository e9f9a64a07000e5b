// SPDX-License-Identifier: MIT
// The Windows console: text written as UTF-16, whatever its code page, and
// its virtual-terminal processing switched on for the progress display.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>

#include "platform/terminal.hpp"
#include "platform/wide_text.hpp"

namespace relinx {
namespace {

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

// The console `stream` writes to; null when it writes to no console.
HANDLE console_of(std::FILE* stream) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || GetConsoleMode(handle, &mode) == 0) return nullptr;
  return handle;
}

// Writes all of `units` to `console`; false when the console took nothing.
bool write_console(HANDLE console, const std::u16string& units) {
  const wchar_t* at = reinterpret_cast<const wchar_t*>(units.data());
  std::size_t left = units.size();
  while (left != 0) {
    // A console takes a few thousand units at a time on old versions.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(left, 8192));
    DWORD put = 0;
    if (!WriteConsoleW(console, at, want, &put, nullptr) || put == 0) return false;
    at += put;
    left -= put;
  }
  return true;
}

}  // namespace

void write_shown_text(std::FILE* stream, std::string_view text) {
  if (const HANDLE console = console_of(stream)) {
    try {
      if (const std::optional<std::u16string> units = utf16_from_wtf8(text)) {
        // What the C runtime holds for the console goes first, in order.
        std::fflush(stream);
        if (write_console(console, *units)) return;
      }
    } catch (const std::bad_alloc&) {
      // The bytes, then: a line for a person is never worth a failed run.
    }
  }
  (void)std::fwrite(text.data(), 1, text.size(), stream);
}

bool terminal_erases_lines(std::FILE* terminal) {
  const HANDLE console = console_of(terminal);
  if (console == nullptr) return true;  // a terminal emulator's pipe, say: it takes the codes
  DWORD mode = 0;
  if (GetConsoleMode(console, &mode) == 0) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace relinx
