// Chooses the search kernel once per process from what the CPU supports.
#include <vector>

#include "search_kernels.hpp"

namespace relinx {

std::span<const NamedKernel> runnable_kernels() {
  static const std::vector<NamedKernel> kernels = [] {
    std::vector<NamedKernel> found{{"portable", kPortableKernel}};
#if defined(__x86_64__) || defined(__i386__)
    // __builtin_cpu_supports("avx2") also checks that the OS saves the
    // wide registers (XGETBV), so AVX2 code never faults where it is off.
    if (__builtin_cpu_supports("sse2")) found.push_back({"sse2", {find_sse2, scan_lines_sse2}});
    if (__builtin_cpu_supports("avx2")) found.push_back({"avx2", {find_avx2, scan_lines_avx2}});
#endif
    return found;
  }();
  return kernels;
}

SearchKernel best_kernel() {
  static const SearchKernel best = runnable_kernels().back().kernel;
  return best;
}

}  // namespace relinx
