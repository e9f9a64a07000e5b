// SPDX-License-Identifier: MIT
// The engine's promises seen from outside: every buffer a run may need is
// had before the destination is emptied, and a mapped source cut short
// under the tool ends the run cleanly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "cli_support.hpp"

namespace relinx::cli {
namespace {

bool can_cap_memory() {
  return !kAddressSanitizer && !kThreadSanitizer && !wrapped();
}

// A short hit, a 3 MiB line whose only hit is at its end (its start must be
// copied back, or for a pipe held and spilled), and another short hit.
std::string long_line_input() {
  return "short X\n" + std::string(3 << 20, 'a') + "X tail\nshort2 X\n";
}

std::string long_line_output() {
  return "short Y\n" + std::string(3 << 20, 'a') + "Y tail\nshort2 Y\n";
}

// Swept over address-space caps from where the program cannot start to where
// it runs: each run succeeds or says "Out Of Memory." with the destination
// as it was, never a destination emptied by a run that then ran out.
void sweep_address_space(Cli& cli, const std::string& binary, bool from_pipe) {
  cli.write("in", long_line_input());
  const std::string expected = long_line_output();
  int out_of_memory = 0;
  int succeeded = 0;
  for (std::size_t kib = 2048; kib <= 12288; kib += 80) {
    SCOPED_TRACE("address space " + std::to_string(kib) + " KiB" + (from_pipe ? ", pipe" : ""));
    cli.write("out", "KEEP\n");
    const std::string command = (from_pipe ? "cat '" + cli.path("in") + "' | " : "") +
                                "prlimit --as=" + std::to_string(kib * 1024) + " -- '" + binary +
                                "' " + (from_pipe ? "/dev/stdin" : "'" + cli.path("in") + "'") +
                                " '" + cli.path("out") + "' X Y";
    const Outcome run = finish(spawn_command({"sh", "-c", command}, cli.path("stderr")));
    if (run.out.empty()) continue;  // the loader or the runtime gave up before main
    if (run.exit_status == 1 && run.out == said(messages::kOutOfMemory)) {
      ++out_of_memory;
      EXPECT_EQ(cli.read("out"), "KEEP\n");
    } else {
      ++succeeded;
      EXPECT_EQ(run.exit_status, 0) << run.out;
      EXPECT_EQ(run.out, said());
      EXPECT_TRUE(cli.read("out") == expected)
          << "output of " << cli.read("out").size() << " bytes";
    }
  }
  EXPECT_GT(out_of_memory, 0);
  EXPECT_GT(succeeded, 0);
}

TEST_F(Cli, LongLineFromAFileHasItsMemoryBeforeTheDestinationIsEmptied) {
  if (!can_cap_memory()) GTEST_SKIP() << "sanitizers and valgrind need more address space";
  sweep_address_space(*this, RELINX_BINARY, false);
}

TEST_F(Cli, LongLineFromAPipeHasItsMemoryBeforeTheDestinationIsEmptied) {
  if (!can_cap_memory()) GTEST_SKIP() << "sanitizers and valgrind need more address space";
  sweep_address_space(*this, RELINX_BINARY, true);
}

}  // namespace
}  // namespace relinx::cli
