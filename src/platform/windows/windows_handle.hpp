// SPDX-License-Identifier: MIT
#pragma once

// A Win32 handle owned by one object, the loop that does a transfer of any
// size in the pieces one call takes, and a read at an offset or where the
// handle is.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace relinx {

// Closed when destroyed, unless close() or release() took it first; like
// Descriptor on POSIX, move-only so that one owner closes it.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      (void)close();
      handle_ = other.release();
    }
    return *this;
  }
  ~Handle() { (void)close(); }

  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  // Whether closing it succeeded (GetLastError says why not); true when
  // there was nothing to close. Never retried: the handle is gone either way.
  bool close() {
    const HANDLE handle = release();
    return handle == INVALID_HANDLE_VALUE || CloseHandle(handle) != 0;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// Moves `size` bytes at `data` with `call(data, want, offset, done)`, which
// transfers up to `want` bytes (at most 1 GiB, what a DWORD count safely
// takes) at `*offset`, or where the handle is when `offset` is null, and
// says how many in `done`. False when a call fails, or does nothing (the
// end of a file read; a write that took nothing, with no reason given).
template <typename Byte, typename Call>
bool transfer_all(Byte* data, std::size_t size, std::uint64_t* offset, Call call) {
  constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
  while (size != 0) {
    const DWORD want = static_cast<DWORD>(std::min(size, kMaxChunk));
    DWORD done = 0;
    if (!call(data, want, offset, done)) return false;
    if (done == 0) {
      SetLastError(0);
      return false;
    }
    data += done;
    size -= done;
    if (offset != nullptr) *offset += done;
  }
  return true;
}

// An OVERLAPPED that names `offset`: on a synchronous handle, a read or a
// write at that offset.
inline OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// Reads at `*offset` when given (disk files), else at the current position.
// Disk reads always name their offset: on a synchronous handle a positioned
// read also moves the file pointer, so mixing the two kinds would lose bytes.
inline bool read_raw(HANDLE handle, const std::uint64_t* offset, char* dst, DWORD size,
                     DWORD& got) {
  if (offset == nullptr) return ReadFile(handle, dst, size, &got, nullptr) != 0;
  OVERLAPPED at = at_offset(*offset);
  if (ReadFile(handle, dst, size, &got, &at)) return true;
  if (GetLastError() == ERROR_HANDLE_EOF) {
    got = 0;
    return true;
  }
  return false;
}

}  // namespace relinx
