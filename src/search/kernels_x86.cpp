// SPDX-License-Identifier: MIT
// The x86-64 kernels: the packed-pair search and the line kernel
// (packed_pair.hpp) over the SSE2 and AVX2 traits (vector_x86.hpp).
#if defined(__x86_64__) || defined(__i386__)

#include "search/kernels.hpp"
#include "search/packed_pair.hpp"
#include "search/vector_x86.hpp"

namespace relinx {

// flatten: the shared templates are compiled into each kernel with that
// kernel's instruction set, so the vector code inlines.
__attribute__((target("sse2"), flatten)) const char* find_sse2(const Needle& needle,
                                                               const char* begin, const char* end) {
  return packed_pair::find<Sse2>(needle, begin, end);
}

__attribute__((target("avx2"), flatten)) const char* find_avx2(const Needle& needle,
                                                               const char* begin, const char* end) {
  return packed_pair::find<Avx2>(needle, begin, end);
}

__attribute__((target("sse2"), flatten)) std::size_t scan_lines_sse2(
    const Needle& needle, const char* begin, const char* end, LineScan* lines, std::size_t max) {
  return packed_pair::scan_lines<Sse2>(needle, begin, end, lines, max);
}

__attribute__((target("avx2"), flatten)) std::size_t scan_lines_avx2(
    const Needle& needle, const char* begin, const char* end, LineScan* lines, std::size_t max) {
  return packed_pair::scan_lines<Avx2>(needle, begin, end, lines, max);
}

}  // namespace relinx

#endif
