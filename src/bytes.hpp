// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace relinx {

// What ends a line, on every platform: text mode turns CR LF into it first.
inline constexpr char kLineFeed = '\n';

// First `byte` in [begin, end), or nullptr.
inline const char* find_byte(const char* begin, const char* end, char byte) {
  return static_cast<const char*>(std::memchr(begin, byte, static_cast<std::size_t>(end - begin)));
}

// Last `byte` in [begin, end), or nullptr. memrchr is a GNU extension; the
// fallback is only for platforms without it.
inline const char* find_last_byte(const char* begin, const char* end, char byte) {
#if defined(__GLIBC__)
  return static_cast<const char*>(memrchr(begin, byte, static_cast<std::size_t>(end - begin)));
#else
  while (end != begin) {
    if (*--end == byte) return end;
  }
  return nullptr;
#endif
}

namespace detail {
template <typename Word>
inline void copy_two_words(char* dst, const char* src, std::size_t size) {
  Word head, tail;
  std::memcpy(&head, src, sizeof(Word));
  std::memcpy(&tail, src + size - sizeof(Word), sizeof(Word));
  std::memcpy(dst, &head, sizeof(Word));
  std::memcpy(dst + size - sizeof(Word), &tail, sizeof(Word));
}
}  // namespace detail

// memcpy for the few bytes of a needle or replacement, inline: up to 16
// bytes as two overlapping words, so no call and no byte loop.
inline void copy_short(char* dst, const char* src, std::size_t size) {
  if (size > 16) {
    std::memcpy(dst, src, size);
  } else if (size >= 8) {
    detail::copy_two_words<std::uint64_t>(dst, src, size);
  } else if (size >= 4) {
    detail::copy_two_words<std::uint32_t>(dst, src, size);
  } else if (size >= 2) {
    detail::copy_two_words<std::uint16_t>(dst, src, size);
  } else if (size == 1) {
    *dst = *src;
  }
}

}  // namespace relinx
