// SPDX-License-Identifier: MIT
// The tool, saying on standard error how each run went: the plan, then
// every fallback from it, one line each ("relinx-plan: needle=searched
// strategy=read helper=read-ahead parts=2 keep=131072 window=393221",
// "relinx-fallback: first block dense: one pass"). The benchmark and the
// tests read the way a run took from here instead of tracing its system
// calls; the tool itself keeps standard error for the progress display.
// Built for the tests and the benchmark only.
#include <csignal>
#include <cstdio>

#include "run.hpp"

namespace {

class PrintPlan final : public relinx::RunObserver {
 public:
  void planned(const relinx::RunPlan& plan) override {
    std::fprintf(stderr,
                 "relinx-plan: needle=%s strategy=%s helper=%s parts=%zu keep=%zu window=%zu\n",
                 relinx::name_of(plan.needle), relinx::name_of(plan.strategy),
                 relinx::name_of(plan.helper), plan.parts, plan.keep_limit, plan.window_size);
  }
  void fell_back(relinx::Fallback fallback) override {
    std::fprintf(stderr, "relinx-fallback: %s\n", relinx::name_of(fallback));
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  PrintPlan print;
  relinx::RunSettings settings;
  settings.observer = &print;
  return relinx::run(argc, argv, settings);
}
