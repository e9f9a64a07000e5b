// SPDX-License-Identifier: MIT
// The tool, saying on standard error how each run went: what the plan was
// decided from, the plan and why it takes the source the way it does, then
// every fallback from it, one line each ("relinx-measured: size=268435457
// cores=8 memory=0 offsets=readable probe=none", "relinx-plan:
// needle=searched strategy=read why=in-chunks helper=chunks workers=7
// chunk=1048576 keep=131072 window=393226", "relinx-fallback: no memory to
// write behind"). The benchmark
// and the tests read the way a run took from here instead of tracing its
// system calls; the tool itself keeps standard error for the progress
// display. Built for the tests and the benchmark only.
//
// RELINX_WAY=mapped or RELINX_WAY=read tells it the way to take a regular
// file (mapped: whatever its size), so that the benchmark times both ways
// of one row side by side; unset or "chosen", the plan chooses.
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run.hpp"

namespace {

class PrintPlan final : public relinx::RunObserver {
 public:
  void planned(const relinx::RunPlan& plan) override {
    const relinx::SourceTraits& measured = plan.measured;
    std::fprintf(stderr,
                 "relinx-measured: size=%" PRIu64 " cores=%zu memory=%" PRIu64 " offsets=%s probe=",
                 measured.size, measured.cores, measured.memory, relinx::name_of(measured.offsets));
    if (measured.view_cost) {
      std::fprintf(stderr, "read:%" PRId64 "ns,mapped:%" PRId64 "ns\n", measured.view_cost->read_ns,
                   measured.view_cost->mapped_ns);
    } else {
      std::fprintf(stderr, "%s\n", measured.probed ? "failed" : "none");
    }
    std::fprintf(stderr,
                 "relinx-plan: needle=%s strategy=%s why=%s helper=%s workers=%zu chunk=%zu "
                 "keep=%zu window=%zu\n",
                 relinx::name_of(plan.needle), relinx::name_of(plan.strategy),
                 relinx::name_of(plan.why), relinx::name_of(plan.helper), plan.workers,
                 plan.chunk_size, plan.keep_limit, plan.window_size);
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
  if (const char* way = std::getenv("RELINX_WAY")) {
    if (std::strcmp(way, "mapped") == 0) {
      settings.way = relinx::Way::mapped;
      settings.mapping = relinx::MappingChoice::always;
    } else if (std::strcmp(way, "read") == 0) {
      settings.way = relinx::Way::read;
    } else if (std::strcmp(way, "chosen") != 0) {
      std::fprintf(stderr, "relinx_traced: RELINX_WAY is mapped, read or chosen, not '%s'\n", way);
      return 2;
    }
  }
  return relinx::run(argc, argv, settings);
}
