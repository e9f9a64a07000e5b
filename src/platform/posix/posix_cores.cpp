// SPDX-License-Identifier: MIT
// The cores this process may run on: its affinity mask, and the CPU quota
// of its cgroup and the cgroups above it.
#include "platform/posix/posix_cores.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/cores.hpp"
#include "platform/posix/posix_io.hpp"

namespace relinx {
namespace {

// The first bytes of a small file (a cgroup file is a line or a few), or
// nothing where it cannot be read. Plain reads: iostreams cost 137,000
// instructions a run here, a tenth of all that a run over 8 MiB executes.
std::string read_small_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  const ssize_t got = retry_on_eintr([&] { return ::read(fd, buffer, sizeof buffer); });
  ::close(fd);
  if (got > 0) text.assign(buffer, static_cast<std::size_t>(got));
  return text;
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

// ceil(quota / period) from a cpu.max line ("200000 100000"), 0 for "max"
// or anything unreadable.
std::size_t cores_of_cpu_max(const std::string& path) {
  const std::string text = read_small_file(path);
  std::size_t at = 0;
  const std::uint64_t allowed = number_at(text, at);
  if (allowed == 0 || at >= text.size() || text[at] != ' ') return 0;
  ++at;
  const std::uint64_t period = number_at(text, at);
  if (period == 0) return 0;
  return static_cast<std::size_t>((allowed + period - 1) / period);
}

}  // namespace

std::size_t cgroup_core_quota(const std::string& root) {
  // cgroup v2 has the one line "0::/path"; v1's lines name controllers.
  const std::string self = read_small_file(root + "/proc/self/cgroup");
  std::string path;
  for (std::size_t at = 0; at < self.size();) {
    std::size_t end = self.find('\n', at);
    if (end == std::string::npos) end = self.size();
    const std::string_view line(self.data() + at, end - at);
    if (line.substr(0, 3) == "0::") path = std::string(line.substr(3));
    at = end + 1;
  }
  if (path.empty() || path.front() != '/') return 0;
  std::size_t least = 0;
  // From the process's own cgroup up to the root's: a quota on any of
  // them bounds it.
  for (;;) {
    const std::string folder = root + "/sys/fs/cgroup" + (path == "/" ? "" : path);
    const std::size_t cores = cores_of_cpu_max(folder + "/cpu.max");
    if (cores != 0) least = least == 0 ? cores : std::min(least, cores);
    if (path == "/") break;
    const std::size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return least;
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

}  // namespace relinx
