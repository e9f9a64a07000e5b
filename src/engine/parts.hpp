// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string_view>

#include "byte_buffer.hpp"
#include "byte_io.hpp"
#include "engine/engine.hpp"
#include "engine/line_rewriter.hpp"
#include "engine/output_buffer.hpp"
#include "engine/plan.hpp"

namespace relinx {

// What a later part is rewritten in on its thread, all had before the run:
// a window and a scratch buffer as the line rewriter's, and the memory its
// output waits in until the parts before it are written.
struct PartBuffers {
  ByteBuffer window;
  ByteBuffer scratch;
  ByteBuffer output;
  bool ready() const { return !window.empty() && !scratch.empty() && !output.empty(); }
  // All three of these sizes, or none (false).
  bool have(std::size_t window_size, std::size_t scratch_size, std::size_t output_size);
};

// Rewrites `source` (a file that can be read at offsets from several
// threads, of known size) as rewrite_searching() does, in `later_count` + 1
// parts at once: the first on this thread, written as it goes; each later
// one, from the first line start after its share of the file, on a thread
// of its own into its `later` buffers' output. Reading a file out of the
// page cache is a copy each core does at its own pace, and where few lines
// match it is nearly all the run costs.
//
// The parts are taken in order on this thread. When the parts before one
// are written, that part is stopped at its next line start; what it wrote
// follows, and this thread rewrites the rest of its range itself (all of
// it where the part failed: a read error, output past its memory, no thread
// to be had), so every result and error is the one a single pass would
// give. A part also stops by itself at a line start when its output fills
// half its memory or passes 1/32 of what it read (a range that turned
// dense). A part that reads to the file's end before its range's (a file
// cut short under the run) ends the run there; a first part or a range
// done here that ends short of its end (the same) ends it too.
Flow rewrite_in_parts(Input& input, OutputBuffer& out, std::string_view replace,
                      const LineRewriterConfig& config, LineBuffers& buffers, PartBuffers* later,
                      std::size_t later_count);

// Whether the file's first block, read into `buffer`, says parts will pay
// (sparse) or not (dense: a file with many hits, or lines of 16 KiB or more
// on average), for the plan; unreadable where it cannot be read at an
// offset.
FirstBlock first_block_density(ByteSource& source, const Searcher& searcher, ByteBuffer& buffer);

}  // namespace relinx
