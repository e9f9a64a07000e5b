// SPDX-License-Identifier: MIT
#pragma once

// The pieces of usable_cores() that read files, under a root so that the
// tests can hand them a fixture tree instead of /proc and /sys.
#include <cstddef>
#include <string>

namespace relinx {

// The most cores a cgroup v2 CPU quota lets the process whose
// `proc/self/cgroup` lies under `root` keep busy: the least, over its
// cgroup and every ancestor, of `cpu.max`'s quota over its period, rounded
// up (under `sys/fs/cgroup`, where cgroup v2 is mounted). 0 where none is
// set ("max"), or where the files cannot be read (cgroup v1, no /sys).
std::size_t cgroup_core_quota(const std::string& root);

}  // namespace relinx
