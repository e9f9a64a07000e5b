// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

#include "byte_buffer.hpp"
#include "engine.hpp"
#include "output_buffer.hpp"
#include "rewrite.hpp"

namespace relinx {

// Rewrites the source for a non-empty needle with no line feed before its
// last byte, in `window` (the block size plus the needle's size, at least).
Flow rewrite_by_lines(Input& source, OutputBuffer& out, ByteBuffer& window, RunCounters& counters,
                      std::string_view search, std::string_view replace,
                      const RewriteOptions& options);

}  // namespace relinx
