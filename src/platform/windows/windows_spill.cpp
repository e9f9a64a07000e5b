// SPDX-License-Identifier: MIT
#include "platform/windows/windows_spill.hpp"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "platform/file_io.hpp"
#include "platform/windows/windows_handle.hpp"
#include "platform/windows/windows_paths.hpp"

namespace relinx {
namespace {

// A delete-on-close file beside the destination, for the start of a long
// line from a pipe. Offsets are explicit, so reads and writes never move
// each other's position.
class WindowsSpill final : public SpillStore {
 public:
  explicit WindowsSpill(Handle handle) : handle_(std::move(handle)) {}

  bool write_at(std::uint64_t offset, const char* src, std::size_t size) override {
    return transfer_all(src, size, &offset,
                        [&](const char* from, DWORD want, std::uint64_t* at, DWORD& put) {
                          OVERLAPPED where = at_offset(*at);
                          return WriteFile(handle_.get(), from, want, &put, &where) != 0;
                        });
  }

  bool read_at(std::uint64_t offset, char* dst, std::size_t size) override {
    return transfer_all(dst, size, &offset,
                        [&](char* to, DWORD want, std::uint64_t* at, DWORD& got) {
                          return read_raw(handle_.get(), at, to, want, got);
                        });
  }

  void clear() override {
    LARGE_INTEGER start{};
    if (SetFilePointerEx(handle_.get(), start, nullptr, FILE_BEGIN)) {
      (void)SetEndOfFile(handle_.get());
    }
  }

 private:
  Handle handle_;
};

// The Windows folder's Temp, where any user may make a file: no environment
// variable (TEMP, TMP) is read. Empty when the system will not say.
std::wstring system_temporary_folder() {
  // Measured first: the call says the room it needs, its terminator included.
  const UINT room = GetWindowsDirectoryW(nullptr, 0);
  if (room == 0) return {};
  std::wstring windows(room, L'\0');
  const UINT size = GetWindowsDirectoryW(windows.data(), room);
  if (size == 0 || size >= room) return {};
  windows.resize(size);
  return windows + L"\\Temp";
}

void append_hex(std::wstring& text, std::uint64_t value) {
  wchar_t digits[16];
  std::size_t count = 0;
  do {
    digits[count++] = L"0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (count != 0) text += digits[--count];
}

// A name in `folder` (a full name, ending in a separator) that no other run
// picks at the same moment: the process's id, a count and the clock.
std::wstring spill_name(const std::wstring& folder, unsigned attempt) {
  static unsigned made = 0;
  LARGE_INTEGER clock{};
  QueryPerformanceCounter(&clock);
  std::wstring name = folder + L"rlx";
  append_hex(name, GetCurrentProcessId());
  name += L'-';
  append_hex(name, made++ + attempt);
  name += L'-';
  append_hex(name, static_cast<std::uint64_t>(clock.QuadPart));
  return name + L".tmp";
}

// A delete-on-close file in `folder` that nobody else can open (no sharing)
// and that a folder listing hides. Null when it cannot be made there. The
// name is made here, not by GetTempFileNameW, which fills a buffer of
// MAX_PATH and trusts the system to refuse a longer folder (Wine writes past
// it): a folder of any length takes a spill, in the "\\?\" form where its
// full name needs it.
std::unique_ptr<SpillStore> open_spill_in(const std::wstring& folder) {
  std::wstring full = full_name(folder);
  if (full.empty()) return nullptr;
  if (full.back() != L'\\' && full.back() != L'/') full += L'\\';
  for (unsigned attempt = 0; attempt < 8; ++attempt) {
    const std::optional<std::wstring> name = opened_name(spill_name(full, attempt));
    if (!name) return nullptr;
    Handle handle(CreateFileW(
        name->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (handle.valid()) return std::make_unique<WindowsSpill>(std::move(handle));
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return nullptr;
  }
  return nullptr;
}

}  // namespace

std::optional<bool> on_ram_disk(const char* path) {
  const std::optional<std::wstring> name = wide_name(path);
  if (!name) return std::nullopt;
  const std::wstring full = full_name(*name);
  if (full.empty()) return std::nullopt;
  // The volume's name is never longer than the full name it is part of.
  std::wstring volume(full.size() + 2, L'\0');
  if (!GetVolumePathNameW(full.c_str(), volume.data(), static_cast<DWORD>(volume.size()))) {
    return std::nullopt;
  }
  const UINT type = GetDriveTypeW(volume.c_str());
  if (type == DRIVE_UNKNOWN || type == DRIVE_NO_ROOT_DIR) return std::nullopt;
  return type == DRIVE_RAMDISK;
}

std::unique_ptr<SpillStore> open_spill_store(const char* destination_path,
                                             const DestinationPlace& destination) {
  try {
    const SpillOrder order = spill_order(destination);
    for (const SpillFolder folder : {order.first, order.then}) {
      std::wstring path;
      if (folder == SpillFolder::destination_folder) {
        const std::optional<std::wstring> name = wide_name(destination_path);
        if (name) {
          const std::size_t slash = name->find_last_of(L"/\\:");
          path = slash == std::wstring::npos ? L"." : name->substr(0, slash + 1);
        }
      } else if (folder == SpillFolder::system_temporary) {
        path = system_temporary_folder();
      }
      if (path.empty()) continue;
      if (auto spill = open_spill_in(path)) return spill;
    }
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace relinx
