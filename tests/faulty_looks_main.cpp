// SPDX-License-Identifier: MIT
// The tool with one of the same-file guard's looks made to fail: with
// RELINX_FAIL_LOOK=N the Nth look (a stat, statx, readlink, open, read,
// ioctl... made through the looks' seam) fails with EIO, as a disk or a
// FUSE server that went would make it. Without it, every look is made and
// their count is said on standard error at the end ("relinx-looks: 17"),
// so that a test knows how many there are to fail. Built for the tests only.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/posix/posix_looks.hpp"
#include "run.hpp"

namespace {

unsigned long failing = 0;  // 0: none fails, and the looks are counted
std::atomic<unsigned long> counted{0};

bool fault(unsigned long number) {
  counted.store(number, std::memory_order_relaxed);
  return number == failing;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  if (const char* text = std::getenv("RELINX_FAIL_LOOK")) failing = std::strtoul(text, nullptr, 10);
  relinx::looks::set_fault_hook(fault);
  const int status = relinx::run(argc, argv, relinx::RunSettings{});
  if (failing == 0) std::fprintf(stderr, "relinx-looks: %lu\n", counted.load());
  return status;
}
