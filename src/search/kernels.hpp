// SPDX-License-Identifier: MIT
#pragma once

#include <span>
#include <string_view>

#include "search/searcher.hpp"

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

// NEON is part of ARMv8-A: on 64-bit ARM its kernels always run. The lane
// order of its narrowed masks is that of little-endian ARM.
#if defined(__aarch64__) && defined(__ARM_NEON) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define RELINX_NEON 1
const char* find_neon(const Needle& needle, const char* begin, const char* end);
std::size_t scan_lines_neon(const Needle& needle, const char* begin, const char* end,
                            LineScan* lines, std::size_t max);
#endif

struct NamedKernel {
  std::string_view name;
  SearchKernel kernel;
};

// Every kernel this CPU can run, the portable one first.
std::span<const NamedKernel> runnable_kernels();

}  // namespace relinx
