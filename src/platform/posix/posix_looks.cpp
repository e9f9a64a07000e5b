// SPDX-License-Identifier: MIT
// The looks' system calls, each after the test's hook where one is set.
#include "platform/posix/posix_looks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace relinx::looks {
namespace {

// The hook set by set_fault_hook, read with a relaxed load before each look; while it is null, no
// look is counted.
std::atomic<FaultHook> hook{nullptr};
// Counts only the looks made while a hook is set, and is never reset, so a hook set later goes on
// numbering from where the last one stopped.
std::atomic<unsigned long> made{0};

// Whether the look about to be made is to fail, as the hook says; errno is
// then EIO, as a disk or a FUSE server that went would give.
bool fails() {
  const FaultHook current = hook.load(std::memory_order_relaxed);
  if (current == nullptr) return false;
  // fetch_add gives the count before this look, so the first look a hook sees is number 1.
  if (!current(made.fetch_add(1, std::memory_order_relaxed) + 1)) return false;
  errno = EIO;
  return true;
}

}  // namespace

void set_fault_hook(FaultHook fault) {
  hook.store(fault);
}

int stat(const char* path, struct stat* st) {
  return fails() ? -1 : ::stat(path, st);
}
int lstat(const char* path, struct stat* st) {
  return fails() ? -1 : ::lstat(path, st);
}
int fstat(int fd, struct stat* st) {
  return fails() ? -1 : ::fstat(fd, st);
}
int fstatat(int at, const char* path, struct stat* st, int flags) {
  return fails() ? -1 : ::fstatat(at, path, st, flags);
}
int statfs(const char* path, struct statfs* fs) {
  return fails() ? -1 : ::statfs(path, fs);
}
int fstatfs(int fd, struct statfs* fs) {
  return fails() ? -1 : ::fstatfs(fd, fs);
}
int mount_id(int at, const char* path, int flags, unsigned long long& id) {
#if defined(STATX_MNT_ID)
  // Only this branch consults the hook: a build without STATX_MNT_ID makes no look and numbers
  // none.
  if (fails()) return -1;
  struct statx stx {};
  if (::statx(at, path, flags, STATX_MNT_ID, &stx) != 0) return -1;
  // The kernel may answer statx without filling the mount id; that is reported as ENOSYS, as a
  // build without it is.
  if ((stx.stx_mask & STATX_MNT_ID) == 0) {
    errno = ENOSYS;
    return -1;
  }
  id = stx.stx_mnt_id;
  return 0;
#else
  (void)at;
  (void)path;
  (void)flags;
  (void)id;
  errno = ENOSYS;
  return -1;
#endif
}
ssize_t readlink(const char* path, char* text, std::size_t capacity) {
  return fails() ? -1 : ::readlink(path, text, capacity);
}
int open(const char* path, int flags) {
  // The hook is asked once, before the loop, so a retry after EINTR is not a new numbered look.
  if (fails()) return -1;
  for (;;) {
    const int fd = ::open(path, flags | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}
int openat(int at, const char* path, int flags) {
  if (fails()) return -1;
  for (;;) {
    const int fd = ::openat(at, path, flags | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}
ssize_t read(int fd, void* buffer, std::size_t size) {
  if (fails()) return -1;
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}
ssize_t getdents(int fd, void* buffer, std::size_t size) {
  // Unlike read and open, not retried on EINTR.
  return fails() ? -1 : ::getdents64(fd, buffer, size);
}
int ioctl(int fd, unsigned long request, void* argument) {
  return fails() ? -1 : ::ioctl(fd, request, argument);
}
ssize_t getxattr(const char* path, const char* name) {
  // With a null buffer and size 0, this returns only the value's length, or -1 where the attribute
  // is absent or the look failed.
  return fails() ? -1 : ::getxattr(path, name, nullptr, 0);
}
char* realpath(const char* path, char* resolved) {
  return fails() ? nullptr : ::realpath(path, resolved);
}
int fcntl_flags(int fd) {
  return fails() ? -1 : ::fcntl(fd, F_GETFL);
}

}  // namespace relinx::looks
