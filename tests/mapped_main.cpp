// SPDX-License-Identifier: MIT
// The tool as it runs where mapping a file pays: every regular file is
// mapped, whatever the host, so that the end-to-end tests reach the mapped
// path on any machine. Built for the tests only.
#include <csignal>

#include "run.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  relinx::RunSettings settings;
  settings.mapping = relinx::MappingChoice::always;
  settings.way = relinx::Way::mapped;
  return relinx::run(argc, argv, settings);
}
