// SPDX-License-Identifier: MIT
#pragma once

// How many cores a run may keep busy at once, as the platform counts them:
// the plan takes one part of a big file a core.
#include <cstddef>
#include <cstdint>

namespace relinx {

// The cores this process may run on: the CPUs its affinity mask holds,
// bounded by a CPU quota set on its cgroup (so that `taskset -c 0,1` and a
// container limited to two CPUs both mean two). 0 where the platform cannot
// tell.
std::size_t usable_cores();

// The most memory this process may have before the system ends it, in
// bytes: the memory limit of its cgroup or the cgroups above it (a
// container's). The plan keeps its buffers well within it: past it, the
// process is killed, not told. 0 where none is set or the platform cannot
// tell.
std::uint64_t usable_memory();

}  // namespace relinx
