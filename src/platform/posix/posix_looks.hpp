// SPDX-License-Identifier: MIT
// The system calls the same-file guard looks through: every stat, statx,
// statfs, readlink, open, read, ioctl, getxattr and directory read that
// decides whether two names share storage goes through one of these. A test
// build can make the Nth of them fail, to show that a look that failed is
// never taken for "apart".
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>

namespace relinx::looks {

// Called before each look, with its number from 1; true makes the look
// fail with EIO instead of being made. Null (the tool's own builds): every
// look is made.
using FaultHook = bool (*)(unsigned long number);
void set_fault_hook(FaultHook hook);

int stat(const char* path, struct stat* st);
int lstat(const char* path, struct stat* st);
int fstat(int fd, struct stat* st);
int fstatat(int at, const char* path, struct stat* st, int flags);
int statfs(const char* path, struct statfs* fs);
int fstatfs(int fd, struct statfs* fs);
// statx for STATX_MNT_ID, where the system has it; -1 (ENOSYS) elsewhere.
int mount_id(int at, const char* path, int flags, unsigned long long& id);
ssize_t readlink(const char* path, char* text, std::size_t capacity);
int open(const char* path, int flags);
int openat(int at, const char* path, int flags);
ssize_t read(int fd, void* buffer, std::size_t size);
ssize_t getdents(int fd, void* buffer, std::size_t size);
int ioctl(int fd, unsigned long request, void* argument);
ssize_t getxattr(const char* path, const char* name);
char* realpath(const char* path, char* resolved);
int fcntl_flags(int fd);

}  // namespace relinx::looks
