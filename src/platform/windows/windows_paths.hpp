// SPDX-License-Identifier: MIT
#pragma once

// Names on Windows as the wide calls take them: the WTF-8 a path came as
// (wide_text.hpp) made UTF-16 again, made absolute by the system's rules,
// and in the form windows_names.hpp chooses for its length, so that any
// name opens, in any script and at any length.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/windows/windows_handle.hpp"

namespace relinx {

// Every kind of sharing: a look at a name that must stand in nobody's way,
// and a source read while others may write it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The UTF-16 name `path` stands for; missing when its bytes are no WTF-8,
// which no name from the command line gives.
std::optional<std::wstring> wide_name(const char* path);

// `name` made absolute by the system's own rules (the current folder, the
// current folder of another drive for "D:name", "/" as "\", "." and "..").
// Empty when the system will not say.
std::wstring full_name(const std::wstring& name);

// A wide string's units as the platform-free name rules take them.
inline std::u16string_view units_of(const std::wstring& text) {
  return {reinterpret_cast<const char16_t*>(text.data()), text.size()};
}

// The name to open `name` by (see windows_names.hpp), the full name measured
// by the system's rules; missing when it is past the longest name the
// system takes, with the reason set for the caller.
std::optional<std::wstring> opened_name(const std::wstring& name);

// CreateFileW on the name the WTF-8 `path` stands for.
Handle open_by_name(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags);

}  // namespace relinx
