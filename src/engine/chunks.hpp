// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string_view>

#include "byte_buffer.hpp"
#include "engine/engine.hpp"
#include "engine/line_rewriter.hpp"
#include "engine/ordered_writer.hpp"
#include "engine/output_buffer.hpp"

namespace relinx {

// What one worker rewrites its chunks in, had before the run: a window and
// a scratch buffer as the line rewriter's. Its outputs come from the
// writer's pool.
struct WorkerBuffers {
  ByteBuffer window;
  ByteBuffer scratch;
  // Both of these sizes, or neither (false).
  bool have(std::size_t window_size, std::size_t scratch_size);
};

// Where a run's chunks are cut and how much output each gathers before it
// streams.
struct ChunkShape {
  std::size_t chunk_size = 1;   // source bytes a chunk, at least 1
  std::size_t output_size = 1;  // bytes of each of the writer's buffers
};

// Rewrites `input` (a file that can be read at offsets from several
// threads) as rewrite_searching() does, cut into chunks of
// shape.chunk_size bytes, numbered in file order. Each of `count` workers,
// on a thread of its own with its `workers` buffers, claims the next
// chunk with a buffer of `writer`'s pool, starts at the first line start in
// it (a line that crosses into it belongs to the chunk before), rewrites
// every line that starts in it, reading past its end for its last line,
// and hands the output to the writer with the chunk's number. A long line
// belongs to the chunk where it starts; the chunks it covers find no line
// start and hand over nothing. An output that outgrows its buffer waits
// for its turn and streams.
//
// This thread writes the outputs in order and counts each chunk's bytes
// and lines once it is written. A chunk that ends in a read error ends the
// run after its whole lines; one whose reads found the source's end (its
// end, or a cut under the run) ends it after its output, so nothing read
// after a cut is joined to lines read before it; a write error ends it at
// once. Where no worker's thread can be had, the file is rewritten in one
// pass on this thread into `out` with `buffers`.
Flow rewrite_in_chunks(Input& input, OrderedWriter& writer, std::string_view replace,
                       const LineRewriterConfig& config, ChunkShape shape, WorkerBuffers* workers,
                       std::size_t count, OutputBuffer& out, LineBuffers& buffers);

}  // namespace relinx
