// SPDX-License-Identifier: MIT
#include "terminal_text.hpp"

#include <cstddef>

namespace relinx {
namespace {

bool continues(unsigned char byte) {
  return (byte & 0xc0) == 0x80;
}

// The length of the well-formed UTF-8 sequence `at` starts with (the table
// of Unicode's section 3.9: no overlong form, no surrogate, nothing past
// U+10FFFF), its code point into `point`; 0 when it starts none.
std::size_t utf8_sequence(const unsigned char* at, char32_t& point) {
  const unsigned char lead = at[0];
  std::size_t size = 0;
  unsigned char low = 0x80, high = 0xbf;  // the second byte's range
  if (lead >= 0xc2 && lead <= 0xdf) {
    size = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    size = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    size = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // The string ends in a NUL, which continues nothing: no byte past it is read.
  if (at[1] < low || at[1] > high) return 0;
  for (std::size_t i = 2; i < size; ++i) {
    if (!continues(at[i])) return 0;
  }
  point = lead & (0x7f >> size);
  for (std::size_t i = 1; i < size; ++i) point = (point << 6) | (at[i] & 0x3f);
  return size;
}

}  // namespace

void append_shown_name(std::string& line, const char* name) {
  const auto* at = reinterpret_cast<const unsigned char*>(name);
  while (*at != '\0') {
    if (*at < 0x80) {
      line += *at < 0x20 || *at == 0x7f ? '?' : static_cast<char>(*at);
      ++at;
      continue;
    }
    char32_t point = 0;
    const std::size_t size = utf8_sequence(at, point);
    if (size == 0) {
      line += '?';  // a byte of no character: raw C1 among them
      ++at;
    } else if (point <= 0x9f) {
      line += '?';  // a C1 control
      at += size;
    } else {
      line.append(reinterpret_cast<const char*>(at), size);
      at += size;
    }
  }
}

}  // namespace relinx
