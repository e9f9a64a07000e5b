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
#include "search/searcher.hpp"
#include "engine/halves.hpp"

namespace relinx {

enum class RewriteResult { ok, read_error, write_error, out_of_memory };

struct RewriteOptions {
  // Bytes asked of the source per read. Measured on a 256 MiB log with a
  // match on 0.1% of lines (hyperfine, 15 runs): 64 KiB 66.0 ms, 128 KiB
  // 59.6, 256 KiB 58.3, 512 KiB 58.5, 1 MiB 61.0.
  std::size_t block_size = 256 * 1024;
  // Bytes gathered before a write to the sink.
  std::size_t output_size = 256 * 1024;
  // The search kernels; none named: the fastest this CPU runs.
  std::optional<SearchKernel> kernel{};
  // Null when nobody watches.
  ProgressHook* progress = nullptr;
  // How much of one line a source that cannot be re-read may hold in
  // memory; past it the line's start goes to a spill store, opened when
  // first needed. Without one, such a line is held whole while memory lasts.
  std::size_t stream_keep_limit = 2 * 1024 * 1024;
  std::function<std::unique_ptr<SpillStore>()> open_spill{};
  // On a second thread, where threads are built in (see IoThread): write
  // the output while the next lines are scanned, and read the next block of
  // a source that can be re-read while this one is.
  bool write_behind = true;
  bool read_ahead = true;
  // A file (or block device) of at least this many bytes that is read, not
  // mapped, has its second half rewritten on a thread of its own (see
  // rewrite_in_halves), its output gathered in up to `second_half_output`
  // bytes; 0: never.
  // Heads of the 0.1% log, hyperfine, in one pass against in halves: 4 MiB
  // 10.9 against 12.0 ms, 16 MiB 12.7 against 13.0, 48 MiB 20.3 against 18.2.
  std::uint64_t split_from = 32 * 1024 * 1024;
  std::size_t second_half_output = 4 * 1024 * 1024;
  bool split_even_if_dense = false;  // tests: the split's every path on small inputs
  ScanAhead scan_ahead = ScanAhead::when_it_keeps_up;
};

// The engine's memory for a run over `source`: the read window (for a
// stream, grown to hold a line up to the keep limit), the buffer a long
// line's start is copied back through, and the output buffer. All of it had
// before the run, so that a run without it ends before any file is touched;
// only a stream with nowhere to spill (no open_spill) grows its window later.
class RewriteMemory {
 public:
  // Output buffers in flight on the I/O thread besides the one filling.
  static constexpr std::size_t kBehindBuffers = 2;

  RewriteMemory(const RewriteOptions& options, std::size_t search_size, const ByteSource& source);
  bool ready() const { return !window.empty() && !scratch.empty() && !output.empty(); }

  ByteBuffer window;
  ByteBuffer scratch;
  // Empty unless the options read ahead from a source read into the window:
  // the buffers the next blocks go to.
  ByteBuffer ahead_windows[kAheadWindows];
  // Reading ahead: where the I/O thread puts the lines it scans in each
  // block (empty when they could not be had: the engine scans them all).
  ByteBuffer line_scans[kAheadWindows + 1];
  ByteBuffer output;
  // Empty unless the options write behind (and the memory could be had:
  // without it the output is written in line).
  ByteBuffer behind[kBehindBuffers];
  // Empty unless the source is split in halves (and the memory could be had:
  // without it the run is one pass).
  SecondHalfBuffers second_half;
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
