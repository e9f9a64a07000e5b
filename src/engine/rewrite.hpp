// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "byte_buffer.hpp"
#include "byte_io.hpp"
#include "engine/engine.hpp"
#include "engine/line_rewriter.hpp"
#include "engine/parts.hpp"
#include "engine/plan.hpp"

namespace relinx {

enum class RewriteResult { ok, read_error, write_error, out_of_memory };

// The engine's plan for a run of `search` over `source`, and its memory:
// the read window (for a stream, grown to hold a line up to the keep limit),
// the buffer a long line's start is copied back through, and the output
// buffer. All of it had before the run, so that a run without it ends before
// any file is touched; only a stream with nowhere to spill (no open_spill)
// grows its window later. The second thread's buffers are a bonus: where
// they cannot be had the plan falls back (and the observer hears of it).
class RewriteMemory {
 public:
  // Output buffers in flight on the I/O thread besides the one filling.
  static constexpr std::size_t kBehindBuffers = 2;

  RewriteMemory(const RewriteOptions& options, std::string_view search, const ByteSource& source);
  bool ready() const { return !window.empty() && !scratch.empty() && !output.empty(); }

  // Decided here, once, and followed by the run.
  RunPlan plan;

  ByteBuffer window;
  ByteBuffer scratch;
  // Empty unless the plan reads ahead: the buffers the next blocks go to.
  ByteBuffer ahead_windows[kAheadWindows];
  // Reading ahead: where the I/O thread puts the lines it scans in each
  // block (empty when they could not be had: the engine scans them all).
  ByteBuffer line_scans[kAheadWindows + 1];
  ByteBuffer output;
  // Empty unless the plan writes behind.
  ByteBuffer behind[kBehindBuffers];
  // The buffers of the plan's later parts, plan.parts - 1 of them; the
  // rest empty.
  PartBuffers later_parts[kMaxParts - 1];
};

// Writes to `sink` every line of `source` that contains `search`, its first
// occurrence replaced by `replace`, and drops every other line. A line is
// every byte up to and including the next line feed, or the rest of the
// input. Bytes are bytes: NUL and non-text bytes are searched and copied like
// any other. Memory stays bounded by the block sizes for a source that can be
// re-read, whatever the length of its lines.
RewriteResult rewrite_lines(ByteSource& source, ByteSink& sink, std::string_view search,
                            std::string_view replace, const RewriteOptions& options = {});

// The same with memory had beforehand; `memory` must be ready().
RewriteResult rewrite_lines(ByteSource& source, ByteSink& sink, std::string_view search,
                            std::string_view replace, const RewriteOptions& options,
                            RewriteMemory& memory);

}  // namespace relinx
