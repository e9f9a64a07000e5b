// SPDX-License-Identifier: MIT
// The cores a run may use: a cgroup's CPU quota read from a fixture tree
// that stands in for /proc and /sys, and the live count bounded by the
// affinity mask.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/cores.hpp"
#include "platform/posix/posix_cores.hpp"
#include "test_names.hpp"

namespace relinx {
namespace {

namespace fs = std::filesystem;

struct QuotaCase {
  const char* name;
  const char* self_cgroup;  // /proc/self/cgroup's text; null: no such file
  // cpu.max of each cgroup below /sys/fs/cgroup ("" for the root's)
  std::vector<std::pair<const char*, const char*>> cpu_max;
  std::size_t cores;
};

const QuotaCase kQuotas[] = {
    {"no quota anywhere",
     "0::/user.slice/session.scope\n",
     {{"", "max 100000\n"}, {"/user.slice", "max 100000\n"}},
     0},
    {"two CPUs on the process's own cgroup", "0::/box\n", {{"/box", "200000 100000\n"}}, 2},
    {"a part of a CPU rounds up", "0::/box\n", {{"/box", "150000 100000\n"}}, 2},
    {"less than one CPU is still one", "0::/box\n", {{"/box", "10000 100000\n"}}, 1},
    {"an ancestor's quota bounds its children",
     "0::/outer/inner\n",
     {{"/outer", "300000 100000\n"}, {"/outer/inner", "max 100000\n"}},
     3},
    {"the least of every level",
     "0::/outer/inner\n",
     {{"/outer", "400000 100000\n"}, {"/outer/inner", "100000 50000\n"}},
     2},
    {"the root cgroup, as in a container's namespace", "0::/\n", {{"", "400000 100000\n"}}, 4},
    {"cgroup v1 only: none read", "12:cpu,cpuacct:/box\n", {{"/box", "200000 100000\n"}}, 0},
    {"a line of both kinds", "12:cpu,cpuacct:/v1\n0::/box\n", {{"/box", "500000 100000\n"}}, 5},
    {"no /proc", nullptr, {{"", "200000 100000\n"}}, 0},
    {"an unreadable cpu.max is no quota", "0::/box\n", {{"/box", "garbage\n"}}, 0},
};

class CgroupQuota : public ::testing::TestWithParam<QuotaCase> {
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

TEST_P(CgroupQuota, IsTheLeastOverTheCgroupAndItsAncestors) {
  const QuotaCase& c = GetParam();
  if (c.self_cgroup != nullptr) write(root_ / "proc/self/cgroup", c.self_cgroup);
  for (const auto& [group, text] : c.cpu_max) {
    write(root_.string() + "/sys/fs/cgroup" + group + "/cpu.max", text);
  }
  EXPECT_EQ(cgroup_core_quota(root_.string()), c.cores);
}

void PrintTo(const QuotaCase& c, std::ostream* out) {
  *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, CgroupQuota, ::testing::ValuesIn(kQuotas),
                         [](const auto& param_info) {
                           return testing::as_test_name(param_info.param.name);
                         });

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
