// SPDX-License-Identifier: MIT
// The cores this process may run on and the memory it may have: its
// affinity mask, and the CPU quota and memory limit of its cgroup and the
// cgroups above it, in cgroup v2 and in v1's per-controller hierarchies.
#include "platform/posix/posix_cores.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/cores.hpp"
#include "platform/posix/posix_io.hpp"

namespace relinx {
namespace {

// A small file's first bytes (a cgroup file is a line or a few), into
// `text`; empty where it cannot be read. Plain reads into a fixed buffer:
// iostreams cost 137,000 instructions a run here, a tenth of all that a
// run over 8 MiB executes, and a string could run out of memory where
// nothing catches it.
struct SmallFile {
  char text[4096];
  std::size_t size = 0;
  std::string_view view() const { return {text, size}; }
};

bool read_small_file(const char* path, SmallFile& file) {
  file.size = 0;
  const Descriptor fd = open_file(path, O_RDONLY);
  if (!fd.valid()) return false;
  const ssize_t got = retry_on_eintr([&] { return ::read(fd.get(), file.text, sizeof file.text); });
  if (got <= 0) return false;
  file.size = static_cast<std::size_t>(got);
  return true;
}

// The leading decimal number of `text` from `at`, which moves past it; 0
// when there is none (or it does not fit).
std::uint64_t number_at(std::string_view text, std::size_t& at) {
  std::uint64_t value = 0;
  const std::size_t from = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    if (value > (UINT64_MAX - 9) / 10) return 0;
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
    ++at;
  }
  return at == from ? 0 : value;
}

std::uint64_t leading_number(std::string_view text) {
  std::size_t at = 0;
  return number_at(text, at);
}

std::size_t ceil_cores(std::uint64_t allowed, std::uint64_t period) {
  if (allowed == 0 || period == 0) return 0;
  return static_cast<std::size_t>(allowed / period + (allowed % period != 0 ? 1 : 0));
}

// What one cgroup folder allows; 0 for no limit or nothing readable.
using ReadLimit = std::uint64_t (*)(const char* folder);

// `folder`/`name` into `path`; false when it does not fit.
bool join(char (&path)[PATH_MAX], const char* folder, const char* name) {
  const int made = std::snprintf(path, sizeof path, "%s/%s", folder, name);
  return made > 0 && made < static_cast<int>(sizeof path);
}

// v2: ceil(quota / period) from a cpu.max line ("200000 100000"), 0 for
// "max" or anything unreadable.
std::uint64_t cores_of_cpu_max(const char* folder) {
  char path[PATH_MAX];
  SmallFile file;
  if (!join(path, folder, "cpu.max") || !read_small_file(path, file)) return 0;
  const std::string_view text = file.view();
  std::size_t at = 0;
  const std::uint64_t allowed = number_at(text, at);
  if (allowed == 0 || at >= text.size() || text[at] != ' ') return 0;
  ++at;
  return ceil_cores(allowed, number_at(text, at));
}

// v1: the same from cpu.cfs_quota_us ("-1" for none) and cpu.cfs_period_us.
std::uint64_t cores_of_cfs_quota(const char* folder) {
  char path[PATH_MAX];
  SmallFile file;
  if (!join(path, folder, "cpu.cfs_quota_us") || !read_small_file(path, file)) return 0;
  const std::uint64_t allowed = leading_number(file.view());  // "-1": none
  if (allowed == 0) return 0;
  if (!join(path, folder, "cpu.cfs_period_us") || !read_small_file(path, file)) return 0;
  return ceil_cores(allowed, leading_number(file.view()));
}

// v1 writes "no limit" as the largest page count that fits, some 8 EiB:
// anything from 2^62 up is none.
constexpr std::uint64_t kNoMemoryLimit = std::uint64_t{1} << 62;

std::uint64_t bytes_of(const char* folder, const char* name) {
  char path[PATH_MAX];
  SmallFile file;
  if (!join(path, folder, name) || !read_small_file(path, file)) return 0;
  const std::uint64_t bytes = leading_number(file.view());  // "max": none
  return bytes >= kNoMemoryLimit ? 0 : bytes;
}

std::uint64_t memory_max(const char* folder) {
  return bytes_of(folder, "memory.max");
}
std::uint64_t memory_limit_in_bytes(const char* folder) {
  return bytes_of(folder, "memory.limit_in_bytes");
}

// Whether the comma-separated `controllers` of a v1 line name `wanted`.
bool names_controller(std::string_view controllers, std::string_view wanted) {
  for (std::size_t at = 0; at <= controllers.size();) {
    std::size_t end = controllers.find(',', at);
    if (end == std::string_view::npos) end = controllers.size();
    if (controllers.substr(at, end - at) == wanted) return true;
    at = end + 1;
  }
  return false;
}

// The process's cgroup path in the hierarchy `controller` names (empty:
// the v2 one, "0::"), from /proc/self/cgroup's text; empty where absent.
std::string_view cgroup_path(std::string_view self, std::string_view controller) {
  for (std::size_t at = 0; at < self.size();) {
    std::size_t end = self.find('\n', at);
    if (end == std::string_view::npos) break;  // a line cut short by the buffer
    const std::string_view line = self.substr(at, end - at);
    at = end + 1;
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    const bool wanted = controller.empty() ? id == "0" && controllers.empty()
                                           : names_controller(controllers, controller);
    if (wanted && !path.empty() && path.front() == '/') return path;
  }
  return {};
}

// The least limit `read` finds on the cgroup `path` and every ancestor,
// in the hierarchy mounted at `root` + `mount`; 0 where none has one. A
// container that sees its own cgroup as the hierarchy's root (its mount
// starts there) has no folder for the longer paths and is read at the top.
std::uint64_t least_limit(const char* root, const char* mount, std::string_view path,
                          ReadLimit read) {
  std::uint64_t least = 0;
  for (;;) {
    // "/" itself adds nothing to the mount's folder.
    const std::string_view below = path == "/" ? std::string_view("") : path;
    char folder[PATH_MAX];
    const int made = std::snprintf(folder, sizeof folder, "%s%s%.*s", root, mount,
                                   static_cast<int>(below.size()), below.data());
    if (made > 0 && made < static_cast<int>(sizeof folder)) {
      const std::uint64_t limit = read(folder);
      if (limit != 0) least = least == 0 ? limit : std::min(least, limit);
    }
    if (path == "/") break;
    const std::size_t slash = path.rfind('/');
    path = slash == 0 ? std::string_view("/") : path.substr(0, slash);
  }
  return least;
}

// The least over the v2 hierarchy and the v1 one of `controller`: either
// may be the one the limit is set in (a hybrid host has both).
std::uint64_t least_over_hierarchies(const char* root, const char* controller, ReadLimit v2,
                                     const char* v1_mount, ReadLimit v1) {
  char path[PATH_MAX];
  SmallFile self;
  if (!join(path, root, "proc/self/cgroup") || !read_small_file(path, self)) return 0;
  std::uint64_t least = 0;
  const std::string_view unified = cgroup_path(self.view(), "");
  if (!unified.empty()) least = least_limit(root, "/sys/fs/cgroup", unified, v2);
  const std::string_view own = cgroup_path(self.view(), controller);
  if (!own.empty()) {
    const std::uint64_t limit = least_limit(root, v1_mount, own, v1);
    if (limit != 0) least = least == 0 ? limit : std::min(least, limit);
  }
  return least;
}

}  // namespace

std::size_t cgroup_core_quota(const char* root) {
  return static_cast<std::size_t>(least_over_hierarchies(root, "cpu", cores_of_cpu_max,
                                                         "/sys/fs/cgroup/cpu", cores_of_cfs_quota));
}

std::uint64_t cgroup_memory_limit(const char* root) {
  return least_over_hierarchies(root, "memory", memory_max, "/sys/fs/cgroup/memory",
                                memory_limit_in_bytes);
}

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t cores = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    cores = static_cast<std::size_t>(CPU_COUNT(&set));
  const std::size_t quota = cgroup_core_quota("");
  if (quota != 0) cores = cores == 0 ? quota : std::min(cores, quota);
  return cores;
}

std::uint64_t usable_memory() {
  return cgroup_memory_limit("");
}

}  // namespace relinx
