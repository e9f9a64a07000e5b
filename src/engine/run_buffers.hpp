// SPDX-License-Identifier: MIT
#pragma once

// The buffers a run works in, behind RewriteMemory: only the engine's entry
// (rewrite.cpp) sees them.
#include <cstddef>

#include "byte_buffer.hpp"
#include "engine/chunks.hpp"
#include "engine/ordered_writer.hpp"
#include "engine/plan.hpp"

namespace relinx {

struct RunBuffers : MallocAllocated {
  // Written behind a run in one pass: the buffers the writer's pool holds,
  // one filling and two in flight.
  static constexpr std::size_t kBehindBuffers = 3;

  // The plan's window_size, block_size and the output size: never empty
  // in a memory that is ready.
  ByteBuffer window;
  ByteBuffer scratch;
  ByteBuffer output;
  // The writer's pool, `pool_count` buffers (none where the run writes in
  // line): the output size each behind a run in one pass, the chunk
  // output size each behind workers.
  ByteBuffer pool[OrderedWriter::kMaxPool];
  std::size_t pool_count = 0;
  // The plan's workers' buffers, plan.workers of them; the rest empty.
  WorkerBuffers workers[kMaxWorkers];
};

}  // namespace relinx
