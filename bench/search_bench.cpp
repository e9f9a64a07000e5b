// SPDX-License-Identifier: MIT
// The search kernels against glibc memmem and std::boyer_moore_horspool_searcher,
// over needle sizes, on log-like text where the needle is absent (the scan
// speed), where it occurs once per ~100-byte line (the per-hit cost), and
// where it is absent but made of the text's most common bytes (the case that
// defeats a rare-byte prefilter). The line kernels, which scan batches of
// lines for their ends and hits, run on the hit-per-line text.
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>

#include "search/kernels.hpp"

namespace {

// Repeats the three lines in turn until the text holds at least `size` bytes, then cuts it to
// exactly `size`, so the last line may end mid-line without a line feed.
std::string log_text(std::size_t size) {
  static const char* const kLines[] = {
      "2026-12-15T08:00:00.244Z INFO  [gateway] request served in 9924 ms path=/api/v1/orders\n",
      "2026-12-15T08:00:01.588Z WARN  [billing] retrying upstream call, attempt 3 of 5\n",
      "2026-12-15T08:00:02.310Z DEBUG [search] cache refreshed with 3143 keys from shard 7\n",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < size; ++i) text += kLines[i % 3];
  text.resize(size);
  return text;
}

enum class Scenario { no_hit, hit_per_line, common_bytes };

// Caches one needle per size in arrays of 65, so sizes run from 1 to 64; an empty slot means not
// built yet. With common_bytes the needle is `size` copies of 'e'. Otherwise it is a prefix of the
// source string, which starts with the space before the marker, except that size 1 gives "~"
// alone.
const std::string& needle_of(std::size_t size, Scenario scenario = Scenario::no_hit) {
  static std::string common[65];
  if (scenario == Scenario::common_bytes) {
    if (common[size].empty()) common[size] = std::string(size, 'e');
    return common[size];
  }
  static std::string needles[65];
  std::string& needle = needles[size];
  if (needle.empty()) {
    const std::string source =
        " ~id=4f1c9e2a-ALERT-b7d390e1c7a5#pad-0123456789abcdefghijklmnopqrstuv";
    needle = size == 1 ? "~" : source.substr(0, size);
  }
  return needle;
}

// Haystack of 256 KiB, one engine block; with `dense`, every line carries the needle.
std::string haystack(std::size_t needle_size, Scenario scenario) {
  std::string text = log_text(256 * 1024);
  // Overwrites bytes in place, leaving the size unchanged: one needle every 100 bytes from offset
  // 60, only where it ends before the text's last byte. With 262144 bytes and a 5-byte needle,
  // that plants 2621 copies, at 60, 160, and so on up to 262060. It always plants the default
  // needle, which is the one that needle_of gives hit_per_line.
  if (scenario == Scenario::hit_per_line) {
    for (std::size_t at = 60; at + needle_size < text.size(); at += 100) {
      text.replace(at, needle_size, needle_of(needle_size));
    }
  }
  return text;
}

template <typename Find>
void run(benchmark::State& state, Scenario scenario, Find find) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string text = haystack(size, scenario);
  const std::string& needle = needle_of(size, scenario);
  std::size_t hits = 0;
  for (auto _ : state) {
    const char* at = text.data();
    const char* const end = at + text.size();
    // Each search resumes one byte past the last hit, so overlapping occurrences are found too;
    // `find` returns null when none is left.
    while (const char* hit = find(needle, at, end)) {
      ++hits;
      at = hit + 1;
    }
    // `hits` accumulates across iterations and is only kept alive here, so the scans cannot be
    // optimised away.
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void kernel(benchmark::State& state, relinx::FindKernel find, Scenario scenario) {
  // Analyses the needle once, before timing starts, so each iteration measures only the search.
  // The lambda ignores the string that run passes.
  const relinx::Needle analysed(needle_of(static_cast<std::size_t>(state.range(0)), scenario));
  run(state, scenario, [&](const std::string&, const char* begin, const char* end) {
    return find(analysed, begin, end);
  });
}

void glibc_memmem(benchmark::State& state, Scenario scenario) {
  run(state, scenario, [](const std::string& needle, const char* begin, const char* end) {
    return static_cast<const char*>(
        memmem(begin, static_cast<std::size_t>(end - begin), needle.data(), needle.size()));
  });
}

void horspool(benchmark::State& state, Scenario scenario) {
  const std::string& needle = needle_of(static_cast<std::size_t>(state.range(0)), scenario);
  // The searcher is built once per benchmark; its call returns a pair, and `hit == end` means no
  // match.
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  run(state, scenario, [&](const std::string&, const char* begin, const char* end) {
    const auto [hit, hit_end] = searcher(begin, end);
    // Maps "not found" to null, which is what ends run's loop.
    return hit == end ? nullptr : hit;
  });
}

// Every line of one block, scanned the way the engine's line-by-line mode does.
void line_kernel(benchmark::State& state, relinx::LinesKernel scan_lines) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string text = haystack(size, Scenario::hit_per_line);
  // Uses the default needle, the same one that haystack planted.
  const relinx::Needle analysed(needle_of(size));
  relinx::LineScan lines[32];
  std::size_t hits = 0;
  for (auto _ : state) {
    const char* at = text.data();
    const char* const end = at + text.size();
    // Fills up to 32 line records per call and resumes at the end of the last line returned. A
    // count of 0 ends the pass.
    while (const std::size_t count = scan_lines(analysed, at, end, lines, 32)) {
      // Counts lines whose record holds a hit.
      for (std::size_t i = 0; i < count; ++i) hits += lines[i].hit != nullptr;
      at = lines[count - 1].line_end;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void register_all() {
  // Line kernels run only at needle sizes 1, 5, 16 and 32, on hit-per-line text. The find kernels
  // and the two library baselines below run at every size from 1 to 64, in each scenario.
  for (const relinx::NamedKernel& k : relinx::runnable_kernels()) {
    benchmark::RegisterBenchmark(("relinx_lines_" + std::string(k.name) + "/hit_per_line").c_str(),
                                 line_kernel, k.kernel.scan_lines)
        ->Arg(1)
        ->Arg(5)
        ->Arg(16)
        ->Arg(32);
  }
  for (Scenario scenario : {Scenario::no_hit, Scenario::hit_per_line, Scenario::common_bytes}) {
    const std::string where = scenario == Scenario::no_hit         ? "/no_hit"
                              : scenario == Scenario::hit_per_line ? "/hit_per_line"
                                                                   : "/common_bytes";
    auto sizes = [](benchmark::internal::Benchmark* b) {
      for (int size : {1, 2, 5, 8, 16, 32, 64}) b->Arg(size);
    };
    for (const relinx::NamedKernel& k : relinx::runnable_kernels()) {
      benchmark::RegisterBenchmark(("relinx_" + std::string(k.name) + where).c_str(), kernel,
                                   k.kernel.find, scenario)
          ->Apply(sizes);
    }
    benchmark::RegisterBenchmark(("glibc_memmem" + where).c_str(), glibc_memmem, scenario)
        ->Apply(sizes);
    benchmark::RegisterBenchmark(("std_horspool" + where).c_str(), horspool, scenario)
        ->Apply(sizes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Registers before Initialize, so that command-line filters see these dynamically registered
  // benchmarks.
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
