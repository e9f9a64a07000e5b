// SPDX-License-Identifier: MIT
#pragma once

// The pieces of usable_cores() and usable_memory() that read files, under
// a root so that the tests can hand them a fixture tree instead of /proc
// and /sys. They allocate nothing: every path and every file is read into
// a fixed buffer, so that they cannot run out of memory.
#include <cstddef>
#include <cstdint>

namespace relinx {

// The most cores a CPU quota lets the process whose `proc/self/cgroup`
// lies under `root` keep busy: the least, over its cgroup and every
// ancestor, of the quota over its period, rounded up. cgroup v2's
// `cpu.max` under `sys/fs/cgroup`; cgroup v1's `cpu.cfs_quota_us` and
// `cpu.cfs_period_us` under `sys/fs/cgroup/cpu`, where the cpu
// controller's hierarchy is mounted. 0 where none is set ("max", -1), or
// where the files cannot be read (no /proc, no /sys).
std::size_t cgroup_core_quota(const char* root);

// The least memory limit, in bytes, over the same cgroups: v2's
// `memory.max`, v1's `memory.limit_in_bytes` under `sys/fs/cgroup/memory`.
// 0 where none is set or the files cannot be read.
std::uint64_t cgroup_memory_limit(const char* root);

}  // namespace relinx
