// SPDX-License-Identifier: MIT
#include "platform/windows/windows_file_identity.hpp"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>

#include "platform/windows_identity.hpp"

namespace relinx {
namespace {

// GetFileInformationByHandleEx and GetFinalPathNameByHandleW, looked up
// where they run: a system without them, or without FILE_ID_INFO (before
// Windows 8), falls back to the file index instead of refusing to start.
struct FileIdInfo {  // FILE_ID_INFO
  ULONGLONG volume_serial;
  BYTE file_id[16];
};
constexpr int kFileIdInfoClass = 18;  // FileIdInfo in FILE_INFO_BY_HANDLE_CLASS
using FileInformationCall = BOOL(WINAPI*)(HANDLE, int, LPVOID, DWORD);
using FinalPathCall = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);

template <typename Call>
Call kernel32_call(const char* name) {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  return kernel32 == nullptr
             ? nullptr
             : reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(kernel32, name)));
}

// `handle`'s final name, upper-cased as the file system compares names;
// empty when the system will not say.
std::u16string final_path_of(HANDLE handle) {
  static const FinalPathCall final_path = kernel32_call<FinalPathCall>("GetFinalPathNameByHandleW");
  if (final_path == nullptr) return {};
  std::wstring name;
  // Measured first: with no room, the call says how much it needs.
  for (DWORD room = final_path(handle, nullptr, 0, 0); room != 0;) {
    name.assign(room, L'\0');
    const DWORD size = final_path(handle, name.data(), room, 0);
    if (size == 0) return {};
    if (size < room) {
      name.resize(size);
      break;
    }
    room = size;
  }
  if (name.empty()) return {};
  std::wstring upper(name.size(), L'\0');
  const int made =
      LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, name.data(), static_cast<int>(name.size()),
                   upper.data(), static_cast<int>(upper.size()));
  if (made <= 0) return {};
  upper.resize(static_cast<std::size_t>(made));
  return std::u16string(upper.begin(), upper.end());
}

// What the same-file guard knows of the disk file open as `handle`:
// FILE_ID_INFO where the system has it (ReFS and Dev Drive IDs do not fit
// in the 64-bit file index), the file index where not, and the final path.
WindowsFileId windows_id_of(HANDLE handle) {
  static const FileInformationCall information =
      kernel32_call<FileInformationCall>("GetFileInformationByHandleEx");
  WindowsFileId id;
  FileIdInfo info{};
  if (information != nullptr && information(handle, kFileIdInfoClass, &info, sizeof info)) {
    id.volume = info.volume_serial;
    std::copy_n(info.file_id, sizeof info.file_id, id.file.begin());
  } else if (BY_HANDLE_FILE_INFORMATION by_handle{};
             GetFileInformationByHandle(handle, &by_handle)) {
    id.volume = by_handle.dwVolumeSerialNumber;
    const std::uint64_t index =
        (static_cast<std::uint64_t>(by_handle.nFileIndexHigh) << 32) | by_handle.nFileIndexLow;
    for (std::size_t byte = 0; byte < 8; ++byte) {
      id.file[byte] = static_cast<std::uint8_t>(index >> (8 * byte));
    }
  }
  id.final_path = final_path_of(handle);
  return id;
}

}  // namespace

std::optional<FileIdentity> disk_identity(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr ||
      GetFileType(handle) != FILE_TYPE_DISK) {
    return std::nullopt;
  }
  try {
    return identity_of_windows_file(windows_id_of(handle));
  } catch (const std::bad_alloc&) {
    return std::nullopt;  // nothing tells: a destination is then refused
  }
}

}  // namespace relinx
