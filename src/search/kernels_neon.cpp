// SPDX-License-Identifier: MIT
// The 64-bit ARM kernels: the packed-pair search and the line kernel
// (packed_pair.hpp) over the NEON trait (vector_neon.hpp).
#include "search/kernels.hpp"

#if defined(RELINX_NEON)

#include "search/packed_pair.hpp"
#include "search/vector_neon.hpp"

namespace relinx {

const char* find_neon(const Needle& needle, const char* begin, const char* end) {
  return packed_pair::find<Neon>(needle, begin, end);
}

std::size_t scan_lines_neon(const Needle& needle, const char* begin, const char* end,
                            LineScan* lines, std::size_t max) {
  return packed_pair::scan_lines<Neon>(needle, begin, end, lines, max);
}

}  // namespace relinx

#endif
