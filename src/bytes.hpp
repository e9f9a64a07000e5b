#pragma once

#include <cstddef>
#include <cstring>

namespace relinx {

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

}  // namespace relinx
