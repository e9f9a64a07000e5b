// SPDX-License-Identifier: MIT
#include "platform/windows/windows_paths.hpp"

#include <new>

#include "platform/wide_text.hpp"
#include "platform/windows_names.hpp"

namespace relinx {

// The WTF-8 bytes are decoded to UTF-16 units, then copied unit for unit into a wstring; missing
// when the decoding fails.
std::optional<std::wstring> wide_name(const char* path) {
  const std::optional<std::u16string> units = utf16_from_wtf8(path);
  if (!units) return std::nullopt;
  return std::wstring(units->begin(), units->end());
}

// Starts with MAX_PATH units of room; when the name does not fit, the call reports the room
// needed, and the loop retries with that. For a 300-unit name, the first call returns 301, and the
// second returns 300 with the name in place.
std::wstring full_name(const std::wstring& name) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size =
        GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (size == 0) return {};
    if (size < full.size()) {
      full.resize(size);
      return full;
    }
    full.resize(size);  // the room needed, its terminator included
  }
}

std::optional<std::wstring> opened_name(const std::wstring& name) {
  const std::optional<std::u16string> chosen =
      name_to_open(units_of(name), units_of(full_name(name)));
  // The last error is set so that a caller reading GetLastError sees why no name came back.
  if (!chosen) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return std::nullopt;
  }
  return std::wstring(chosen->begin(), chosen->end());
}

Handle open_by_name(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  // Each failure returns an invalid Handle with the last error set, whether for a bad name, an
  // overlong one, memory, or CreateFileW's own.
  try {
    const std::optional<std::wstring> name = wide_name(path);
    if (!name) {
      SetLastError(ERROR_INVALID_NAME);
      return Handle();
    }
    const std::optional<std::wstring> opened = opened_name(*name);
    if (!opened) return Handle();
    return Handle(
        CreateFileW(opened->c_str(), access, share, nullptr, disposition, flags, nullptr));
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return Handle();
  }
}

}  // namespace relinx
