// SPDX-License-Identifier: MIT
#pragma once

// The POSIX layer's system-call helpers, one of each: a call retried on
// EINTR, a descriptor with one owner, an open that gives one, the name a
// descriptor is open again by, and a read of exactly so many bytes at an
// offset.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace relinx {

// Calls `call` again for as long as a signal interrupts it. Never used for
// close(): on Linux the descriptor is gone even when close reports EINTR.
template <typename Call>
auto retry_on_eintr(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// Owns one file descriptor: closed when destroyed, moved but never copied,
// so that no two owners close it.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and says whether the close succeeded.
  bool close() {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// Opens `path` with `flags` (and `mode`, for a file it makes), retried on
// EINTR and never inherited by a program run later (O_CLOEXEC). Invalid
// where the open failed, with its errno left as the open set it.
inline Descriptor open_file(const char* path, int flags, mode_t mode = 0) {
  return Descriptor(retry_on_eintr([&] { return ::open(path, flags | O_CLOEXEC, mode); }));
}

// "/proc/self/fd/N": the name by which `fd`'s file is opened again (with
// other flags than it was) or its path is read back (readlink). Held in
// the object, so that no memory is needed.
struct ProcSelfFd {
  char text[32];
  const char* c_str() const { return text; }
};
inline ProcSelfFd proc_self_fd(int fd) {
  ProcSelfFd name;
  std::snprintf(name.text, sizeof name.text, "/proc/self/fd/%d", fd);
  return name;
}

// Reads exactly `size` bytes at `offset` into `dst`; false on an error (its
// errno in `*error`, when given) or an early end (`*error` left alone).
inline bool pread_exactly(int fd, std::uint64_t offset, char* dst, std::size_t size,
                          int* error = nullptr) {
  while (size != 0) {
    const ssize_t got =
        retry_on_eintr([&] { return ::pread(fd, dst, size, static_cast<off_t>(offset)); });
    if (got < 0 && error != nullptr) *error = errno;
    if (got <= 0) return false;
    dst += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace relinx
