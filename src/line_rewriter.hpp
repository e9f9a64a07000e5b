// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

#include "byte_buffer.hpp"
#include "engine.hpp"
#include "io_thread.hpp"
#include "output_buffer.hpp"
#include "rewrite.hpp"

namespace relinx {

// With read-ahead, each window buffer has this much room in front of a
// block, for the bytes a refill keeps (at most half a block, or the
// needle's size − 1).
constexpr std::size_t read_ahead_headroom(std::size_t block_size, std::size_t search_size) {
  return block_size / 2 + search_size;
}

// Rewrites the source for a non-empty needle with no line feed before its
// last byte, in `window` (the block size plus the needle's size, at least).
// With `ahead` (started over the source, which can be re-read), blocks are
// read on its thread into `window` and `second_window` in turn, each then
// read_ahead_headroom() + block size + needle size bytes at least.
Flow rewrite_by_lines(Input& source, OutputBuffer& out, ByteBuffer& window, IoThread* ahead,
                      ByteBuffer* second_window, RunCounters& counters, std::string_view search,
                      std::string_view replace, const RewriteOptions& options);

}  // namespace relinx
