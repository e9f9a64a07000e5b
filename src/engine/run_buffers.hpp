// SPDX-License-Identifier: MIT
#pragma once

// The buffers a run works in, behind RewriteMemory: only the engine's entry
// (rewrite.cpp) sees them.
#include <cstddef>

#include "byte_buffer.hpp"
#include "engine/line_rewriter.hpp"
#include "engine/parts.hpp"
#include "engine/plan.hpp"

namespace relinx {

struct RunBuffers : MallocAllocated {
  // Output buffers in flight on the I/O thread besides the one filling.
  static constexpr std::size_t kBehindBuffers = 2;

  // The plan's window_size, block_size and the output size: never empty
  // in a memory that is ready.
  ByteBuffer window;
  ByteBuffer scratch;
  ByteBuffer output;
  // Empty unless the plan reads ahead: the buffers the next blocks go to.
  ByteBuffer ahead_windows[kAheadWindows];
  // Reading ahead: where the I/O thread puts the lines it scans in each
  // block (empty when they could not be had: the engine scans them all).
  ByteBuffer line_scans[kAheadWindows + 1];
  // Empty unless the plan writes behind (also while reading ahead).
  ByteBuffer behind[kBehindBuffers];
  // The buffers of the plan's later parts, plan.parts - 1 of them; the
  // rest empty.
  PartBuffers later_parts[kMaxParts - 1];
};

}  // namespace relinx
