// SPDX-License-Identifier: MIT
// The cores this process may run on: its affinity mask, and the CPU quota
// of its cgroup and the cgroups above it.
#include "platform/posix/posix_cores.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/cores.hpp"

namespace relinx {
namespace {

// ceil(quota / period) from a cpu.max line ("200000 100000"), 0 for "max"
// or anything unreadable.
std::size_t cores_of_cpu_max(const std::string& path) {
  std::ifstream file(path);
  std::string quota;
  std::uint64_t period = 0;
  if (!(file >> quota >> period) || quota == "max" || period == 0) return 0;
  std::uint64_t allowed = 0;
  std::istringstream digits(quota);
  if (!(digits >> allowed) || allowed == 0) return 0;
  return static_cast<std::size_t>((allowed + period - 1) / period);
}

}  // namespace

std::size_t cgroup_core_quota(const std::string& root) {
  // cgroup v2 has the one line "0::/path"; v1's lines name controllers.
  std::ifstream self(root + "/proc/self/cgroup");
  std::string line;
  std::string path;
  while (std::getline(self, line)) {
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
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
