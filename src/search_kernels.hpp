// SPDX-License-Identifier: MIT
#pragma once

#include <span>
#include <string_view>

#include "searcher.hpp"

namespace relinx {

#if defined(__x86_64__) || defined(__i386__)
// Need SSE2 and AVX2 respectively; call only where the CPU has them.
const char* find_sse2(const Needle& needle, const char* begin, const char* end);
const char* find_avx2(const Needle& needle, const char* begin, const char* end);
std::size_t scan_lines_sse2(const Needle& needle, const char* begin, const char* end,
                            LineScan* lines, std::size_t max);
std::size_t scan_lines_avx2(const Needle& needle, const char* begin, const char* end,
                            LineScan* lines, std::size_t max);
#endif

struct NamedKernel {
  std::string_view name;
  SearchKernel kernel;
};

// Every kernel this CPU can run, the portable one first.
std::span<const NamedKernel> runnable_kernels();

}  // namespace relinx
