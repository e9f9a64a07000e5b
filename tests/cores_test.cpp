// SPDX-License-Identifier: MIT
// The cores a run may use: a cgroup's CPU quota read from a fixture tree
// that stands in for /proc and /sys, and the live count bounded by the
// affinity mask.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/cores.hpp"
#include "platform/posix/posix_cores.hpp"
#include "test_names.hpp"

// Allocations made on this thread, counted by the unit tests' own global
// operator new: the cores and the memory limit are counted where nothing
// catches a failed allocation, so they must make none.
namespace {
thread_local std::size_t allocations_here = 0;
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t size) {
  ++allocations_here;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
// Not inlined: the compiler would take free() for a mismatch with new.
[[gnu::noinline]] void operator delete(void* block) noexcept {
  std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}

namespace relinx {
namespace {

namespace fs = std::filesystem;

struct QuotaCase {
  const char* name;
  const char* self_cgroup;  // /proc/self/cgroup's text; null: no such file
  // Files below /sys/fs/cgroup, each with its text: "/box/cpu.max" is v2's,
  // "/cpu/box/cpu.cfs_quota_us" v1's.
  std::vector<std::pair<const char*, const char*>> files;
  std::size_t cores;
};

const QuotaCase kQuotas[] = {
    {"no quota anywhere",
     "0::/user.slice/session.scope\n",
     {{"/cpu.max", "max 100000\n"}, {"/user.slice/cpu.max", "max 100000\n"}},
     0},
    {"two CPUs on the process's own cgroup", "0::/box\n", {{"/box/cpu.max", "200000 100000\n"}}, 2},
    {"a part of a CPU rounds up", "0::/box\n", {{"/box/cpu.max", "150000 100000\n"}}, 2},
    {"less than one CPU is still one", "0::/box\n", {{"/box/cpu.max", "10000 100000\n"}}, 1},
    {"an ancestor's quota bounds its children",
     "0::/outer/inner\n",
     {{"/outer/cpu.max", "300000 100000\n"}, {"/outer/inner/cpu.max", "max 100000\n"}},
     3},
    {"the least of every level",
     "0::/outer/inner\n",
     {{"/outer/cpu.max", "400000 100000\n"}, {"/outer/inner/cpu.max", "100000 50000\n"}},
     2},
    {"the root cgroup, as in a container's namespace",
     "0::/\n",
     {{"/cpu.max", "400000 100000\n"}},
     4},
    {"a v1 line reads no v2 cpu.max",
     "12:cpu,cpuacct:/box\n",
     {{"/box/cpu.max", "200000 100000\n"}},
     0},
    {"a line of both kinds",
     "12:cpu,cpuacct:/v1\n0::/box\n",
     {{"/box/cpu.max", "500000 100000\n"}},
     5},
    {"no /proc", nullptr, {{"/cpu.max", "200000 100000\n"}}, 0},
    {"an unreadable cpu.max is no quota", "0::/box\n", {{"/box/cpu.max", "garbage\n"}}, 0},
    // cgroup v1: the cpu controller's own hierarchy, its quota in two files.
    {"v1: one CPU",
     "4:memory:/other\n1:cpu,cpuacct:/box\n0::/\n",
     {{"/cpu/box/cpu.cfs_quota_us", "100000\n"}, {"/cpu/box/cpu.cfs_period_us", "100000\n"}},
     1},
    {"v1: a part of a CPU rounds up",
     "3:cpu:/box\n",
     {{"/cpu/box/cpu.cfs_quota_us", "250000\n"}, {"/cpu/box/cpu.cfs_period_us", "100000\n"}},
     3},
    {"v1: -1 is no quota",
     "3:cpu:/box\n",
     {{"/cpu/box/cpu.cfs_quota_us", "-1\n"}, {"/cpu/box/cpu.cfs_period_us", "100000\n"}},
     0},
    {"v1: an ancestor's quota bounds its children",
     "3:cpu:/outer/inner\n",
     {{"/cpu/outer/cpu.cfs_quota_us", "200000\n"},
      {"/cpu/outer/cpu.cfs_period_us", "100000\n"},
      {"/cpu/outer/inner/cpu.cfs_quota_us", "-1\n"},
      {"/cpu/outer/inner/cpu.cfs_period_us", "100000\n"}},
     2},
    {"v1: a container whose hierarchy starts at its own cgroup",
     "3:cpu:/docker/abc\n",
     {{"/cpu/cpu.cfs_quota_us", "200000\n"}, {"/cpu/cpu.cfs_period_us", "100000\n"}},
     2},
    {"v1: a quota without its period is none",
     "3:cpu:/box\n",
     {{"/cpu/box/cpu.cfs_quota_us", "100000\n"}},
     0},
    {"v1 and v2 both: the least",
     "3:cpu:/box\n0::/box\n",
     {{"/cpu/box/cpu.cfs_quota_us", "300000\n"},
      {"/cpu/box/cpu.cfs_period_us", "100000\n"},
      {"/box/cpu.max", "200000 100000\n"}},
     2},
    {"v1: another controller's line is not the cpu one",
     "5:cpuset:/box\n4:cpuacct:/box\n",
     {{"/cpu/box/cpu.cfs_quota_us", "100000\n"}, {"/cpu/box/cpu.cfs_period_us", "100000\n"}},
     0},
};

// A fixture tree that stands in for /proc and /sys, gone after each case.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("relinx-cores-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const fs::path& path, const char* text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  fs::path root_;
};

class CgroupQuota : public CgroupTree, public ::testing::WithParamInterface<QuotaCase> {};

TEST_P(CgroupQuota, IsTheLeastOverTheCgroupAndItsAncestors) {
  const QuotaCase& c = GetParam();
  if (c.self_cgroup != nullptr) write(root_ / "proc/self/cgroup", c.self_cgroup);
  for (const auto& [file, text] : c.files) write(root_.string() + "/sys/fs/cgroup" + file, text);
  EXPECT_EQ(cgroup_core_quota(root_.string().c_str()), c.cores);
}

void PrintTo(const QuotaCase& c, std::ostream* out) {
  *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, CgroupQuota, ::testing::ValuesIn(kQuotas),
                         [](const auto& param_info) {
                           return testing::as_test_name(param_info.param.name);
                         });

struct MemoryCase {
  const char* name;
  const char* self_cgroup;
  std::vector<std::pair<const char*, const char*>> files;  // as for QuotaCase
  std::uint64_t limit;
};

const MemoryCase kMemoryLimits[] = {
    {"v2: none", "0::/box\n", {{"/box/memory.max", "max\n"}}, 0},
    {"v2: the process's own cgroup", "0::/box\n", {{"/box/memory.max", "3145728\n"}}, 3145728},
    {"v2: the least of every level",
     "0::/outer/inner\n",
     {{"/outer/memory.max", "1048576\n"}, {"/outer/inner/memory.max", "8388608\n"}},
     1048576},
    {"v1: the memory controller's hierarchy",
     "9:cpu:/x\n4:memory:/box\n",
     {{"/memory/box/memory.limit_in_bytes", "67108864\n"}},
     67108864},
    {"v1: the largest page count is none",
     "4:memory:/box\n",
     {{"/memory/box/memory.limit_in_bytes", "9223372036854771712\n"}},
     0},
    {"v1: an ancestor's limit bounds its children",
     "4:memory:/outer/inner\n",
     {{"/memory/outer/memory.limit_in_bytes", "16777216\n"},
      {"/memory/outer/inner/memory.limit_in_bytes", "9223372036854771712\n"}},
     16777216},
    {"v1 and v2 both: the least",
     "4:memory:/box\n0::/box\n",
     {{"/memory/box/memory.limit_in_bytes", "33554432\n"}, {"/box/memory.max", "50331648\n"}},
     33554432},
    {"no /proc", nullptr, {{"/memory.max", "1048576\n"}}, 0},
    {"an unreadable limit is none", "0::/box\n", {{"/box/memory.max", "lots\n"}}, 0},
};

class CgroupMemoryLimit : public CgroupTree, public ::testing::WithParamInterface<MemoryCase> {};

TEST_P(CgroupMemoryLimit, IsTheLeastOverTheCgroupAndItsAncestors) {
  const MemoryCase& c = GetParam();
  if (c.self_cgroup != nullptr) write(root_ / "proc/self/cgroup", c.self_cgroup);
  for (const auto& [file, text] : c.files) write(root_.string() + "/sys/fs/cgroup" + file, text);
  EXPECT_EQ(cgroup_memory_limit(root_.string().c_str()), c.limit);
}

void PrintTo(const MemoryCase& c, std::ostream* out) {
  *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, CgroupMemoryLimit, ::testing::ValuesIn(kMemoryLimits),
                         [](const auto& param_info) {
                           return testing::as_test_name(param_info.param.name);
                         });

// Read where run() has no handler for a failed allocation: with a tree
// of every kind (v1 and v2 lines, limits on several levels) and with the
// live /proc and /sys, neither count allocates.
TEST_F(CgroupTree, CountingAllocatesNothing) {
  write(root_ / "proc/self/cgroup", "4:memory:/a/b\n3:cpu,cpuacct:/a/b\n0::/a/b\n");
  write(root_ / "sys/fs/cgroup/a/b/cpu.max", "200000 100000\n");
  write(root_ / "sys/fs/cgroup/a/memory.max", "8388608\n");
  write(root_ / "sys/fs/cgroup/cpu/a/cpu.cfs_quota_us", "300000\n");
  write(root_ / "sys/fs/cgroup/cpu/a/cpu.cfs_period_us", "100000\n");
  write(root_ / "sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", "4194304\n");
  const std::string root = root_.string();
  const std::size_t before = allocations_here;
  const std::size_t cores = cgroup_core_quota(root.c_str());
  const std::uint64_t memory = cgroup_memory_limit(root.c_str());
  const std::size_t live_cores = usable_cores();
  const std::uint64_t live_memory = usable_memory();
  EXPECT_EQ(allocations_here, before);
  EXPECT_EQ(cores, 2u);
  EXPECT_EQ(memory, 4194304u);
  EXPECT_GE(live_cores, 1u);
  (void)live_memory;
}

// The live count never passes the CPUs this process may run on, and
// follows a narrower mask, as `taskset` sets.
TEST(UsableCores, FollowTheAffinityMask) {
  cpu_set_t mask;
  ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
  const std::size_t cores = usable_cores();
  EXPECT_GE(cores, 1u);
  EXPECT_LE(cores, static_cast<std::size_t>(CPU_COUNT(&mask)));
  // On a thread of its own, so that the test's own mask stays as it was.
  std::size_t narrowed = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mask)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof one, &one) == 0) narrowed = usable_cores();
  }).join();
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
}  // namespace relinx
#endif
