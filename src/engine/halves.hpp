// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string_view>

#include "byte_buffer.hpp"
#include "byte_io.hpp"
#include "engine/engine.hpp"
#include "engine/io_thread.hpp"
#include "engine/line_rewriter.hpp"
#include "engine/output_buffer.hpp"

namespace relinx {

// What the second thread rewrites the second half in, all had before the
// run: a window and a scratch buffer as the line rewriter's, and the memory
// its output waits in until the first half is written.
struct SecondHalfBuffers {
  ByteBuffer window;
  ByteBuffer scratch;
  ByteBuffer output;
  bool ready() const { return !window.empty() && !scratch.empty() && !output.empty(); }
  // All three of these sizes, or none (false).
  bool have(std::size_t window_size, std::size_t scratch_size, std::size_t output_size);
};

// Rewrites `source` (a file that can be read at offsets from several
// threads, of known size) as rewrite_searching() does, in two halves at once:
// the first on this thread, from the first line start after the middle on
// a second thread into `second.output`. Reading a file out of the page
// cache is a copy one core does at its own pace, and where few lines match
// it is nearly all the run costs: two cores copy it in about 0.6 of the time.
//
// The second thread stops at the next line start when the first half is
// done, when its output fills half its memory, or when its output passes
// 1/32 of what it read (a file that turned dense); this thread writes what
// it wrote and goes on from there, unless it read to the file's end. Where the second thread fails
// (a read error, output past its memory, no thread to be had) its work is dropped and this thread
// rewrites that half itself, so every result and error is the one a single pass would give. A file
// whose first block is dense with hits, or holds lines of 16 KiB or more on average, is rewritten
// in one pass, unless `even_if_dense` (tests).
Flow rewrite_in_halves(Input& input, OutputBuffer& out, std::string_view replace,
                       const LineRewriterConfig& config, LineBuffers& buffers,
                       SecondHalfBuffers& second, bool even_if_dense = false);

}  // namespace relinx
