// SPDX-License-Identifier: MIT
// Chooses the search kernel once per process from what the CPU supports.
#include <array>
#include <cassert>

#include "search/kernels.hpp"

namespace relinx {
namespace {

// A fixed table, not a vector: the choice allocates nothing, so it cannot
// fail where memory has run out.
struct KernelTable {
  std::array<NamedKernel, 3> kernels{{{"portable", kPortableKernel},
                                      {"portable", kPortableKernel},
                                      {"portable", kPortableKernel}}};
  std::size_t count = 0;
  // Room for the most one build adds (portable, SSE2, AVX2). A family past
  // it is left out rather than written past the end, and a debug build
  // stops there, so that the table is widened with the family.
  void add(NamedKernel kernel) {
    assert(count < kernels.size());
    if (count < kernels.size()) kernels[count++] = kernel;
  }
};

KernelTable find_runnable() {
  KernelTable table;  // the first entry is the portable family
  table.count = 1;
#if defined(RELINX_PORTABLE_ONLY)
  // A build that measures the vector kernels against the portable one.
#elif defined(__x86_64__) || defined(__i386__)
  // __builtin_cpu_supports("avx2") also checks that the OS saves the wide
  // registers (XGETBV), so AVX2 code never faults where it is off.
  if (__builtin_cpu_supports("sse2")) table.add({"sse2", {find_sse2, scan_lines_sse2}});
  if (__builtin_cpu_supports("avx2")) table.add({"avx2", {find_avx2, scan_lines_avx2}});
#elif defined(RELINX_NEON)
  table.add({"neon", {find_neon, scan_lines_neon}});
#endif
  return table;
}

}  // namespace

std::span<const NamedKernel> runnable_kernels() {
  static const KernelTable table = find_runnable();
  return {table.kernels.data(), table.count};
}

SearchKernel best_kernel() {
  return runnable_kernels().back().kernel;
}

}  // namespace relinx
