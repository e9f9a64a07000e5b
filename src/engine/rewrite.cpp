// SPDX-License-Identifier: MIT
// The engine's entry: chooses the mode for the needle, runs it, and makes
// sure every rewritten line before a failure reaches the sink.
#include "engine/rewrite.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "bytes.hpp"
#include "engine/engine.hpp"
#include "engine/io_thread.hpp"
#include "engine/line_rewriter.hpp"
#include "engine/output_buffer.hpp"
#include "engine/halves.hpp"

namespace relinx {
namespace {

constexpr char kLineFeed = '\n';

RewriteResult to_result(Flow flow) {
  switch (flow) {
    case Flow::read_error:
      return RewriteResult::read_error;
    case Flow::write_error:
      return RewriteResult::write_error;
    case Flow::out_of_memory:
      return RewriteResult::out_of_memory;
    case Flow::next:
    case Flow::refill:
    case Flow::end:
      return RewriteResult::ok;
  }
  return RewriteResult::ok;
}

Strategy strategy_for(const ByteSource& source) {
  if (source.can_view()) return Strategy::mapped;
  return source.can_reread() ? Strategy::reading : Strategy::stream;
}

// An empty needle occurs at the start of every line: every line is written,
// `replace` in front of it.
Flow prefix_every_line(Input& source, OutputBuffer& out, RunCounters& counters,
                       std::string_view replace, ByteBuffer& buf) {
  bool at_line_start = true;
  for (std::uint64_t read = 0;; source.release_before(read)) {
    const std::ptrdiff_t got = source.read(buf.data(), buf.size());
    if (got < 0) return Flow::read_error;
    if (got == 0) return Flow::end;
    read += static_cast<std::uint64_t>(got);
    const char* at = buf.data();
    const char* const end = at + got;
    while (at != end) {
      if (at_line_start) {
        out.append(replace);
        ++counters.lines_written;
      }
      const char* lf = find_byte(at, end, kLineFeed);
      const char* const stop = lf != nullptr ? lf + 1 : end;
      out.append(at, static_cast<std::size_t>(stop - at));
      at_line_start = lf != nullptr;
      at = stop;
    }
    if (out.failed()) return Flow::write_error;
  }
}

// A needle with a line feed before its end would span two lines, so no line
// holds it. The source is still read to its end, so that a read error shows.
Flow read_to_end(Input& source, ByteBuffer& buf) {
  for (std::uint64_t read = 0;; source.release_before(read)) {
    const std::ptrdiff_t got = source.read(buf.data(), buf.size());
    if (got <= 0) return got < 0 ? Flow::read_error : Flow::end;
    read += static_cast<std::uint64_t>(got);
  }
}

// Each of `buffers` of `size` bytes, or all of them empty.
template <std::size_t kCount>
void resize_all(ByteBuffer (&buffers)[kCount], std::size_t size) {
  for (ByteBuffer& buffer : buffers) {
    if (!buffer.resize(size)) {
      for (ByteBuffer& had : buffers) had = ByteBuffer();
      return;
    }
  }
}

}  // namespace

RewriteMemory::RewriteMemory(const RewriteOptions& options, std::size_t search_size,
                             const ByteSource& source) {
  // The window holds a block and the tail of the one before it, where an
  // occurrence that ends in the new block starts; reading ahead, two of
  // them, with room in front of the block for the line it continues. A
  // stream's window holds a line up to the keep limit as well, and a read
  // after it (see LineRewriter::read_after): it then never grows. A source
  // seen through views reads into the window only when a view cannot be had.
  const Strategy strategy = strategy_for(source);
  const bool reads_ahead = options.read_ahead && strategy == Strategy::reading;
  const std::size_t block_size = std::max<std::size_t>(options.block_size, 1);
  std::size_t window_size =
      block_size + search_size + (reads_ahead ? read_ahead_headroom(block_size, search_size) : 0);
  if (strategy == Strategy::stream) window_size += options.stream_keep_limit;
  const std::size_t output_size = std::max<std::size_t>(options.output_size, 1);
  if (!window.resize(window_size) || !scratch.resize(block_size) || !output.resize(output_size)) {
    return;
  }
  // The threads' buffers are a bonus: without them, the run reads and
  // writes in line.
  if (reads_ahead) resize_all(ahead_windows, window_size);
  if (!ahead_windows[0].empty()) resize_all(line_scans, kPrescanLines * sizeof(LineScan));
  if (options.write_behind) resize_all(behind, output_size);
#if defined(RELINX_IO_THREAD)
  if (strategy == Strategy::reading && options.split_from != 0 &&
      source.size() >= options.split_from && source.size() >= 2) {
    (void)second_half.have(block_size + search_size, block_size,
                           std::max<std::size_t>(options.second_half_output, 2));
  }
#endif
}

RewriteResult rewrite_lines(ByteSource& source, ByteSink& sink, std::string_view search,
                            std::string_view replace, const RewriteOptions& options) {
  RewriteMemory memory(options, search.size(), source);
  if (!memory.ready()) return RewriteResult::out_of_memory;
  return rewrite_lines(source, sink, search, replace, options, memory);
}

RewriteResult rewrite_lines(ByteSource& source, ByteSink& sink, std::string_view search,
                            std::string_view replace, const RewriteOptions& options,
                            RewriteMemory& memory) {
  // The I/O thread, when there are buffers for it and a thread can be had;
  // declared first, so that it stops only after the last flush. It reads
  // ahead for a source that can be re-read (a stream's long line needs the
  // window to grow, which the two fixed buffers cannot), else it writes
  // behind: one or the other, which IoThread says why. A source seen through
  // views is not read, so its output is written behind.
  const Strategy strategy = strategy_for(source);
  const bool reads_ahead = !memory.ahead_windows[0].empty() && strategy == Strategy::reading;
  const bool writes_behind = !reads_ahead && !memory.behind[0].empty();
  IoThread io;
  const bool threaded = (reads_ahead || writes_behind) && io.start();
  if (threaded && reads_ahead) io.read_from(source);
  if (threaded && writes_behind) {
    char* buffers[RewriteMemory::kBehindBuffers];
    for (std::size_t i = 0; i < RewriteMemory::kBehindBuffers; ++i) {
      buffers[i] = memory.behind[i].data();
    }
    io.write_to(sink, buffers, RewriteMemory::kBehindBuffers);
  }
  OutputBuffer out(sink, memory.output.data(), memory.output.size(),
                   threaded && writes_behind ? &io : nullptr);
  if (strategy == Strategy::mapped) out.copy_always();
  RunCounters counters;
  Input input(source, counters, options.progress);
  Flow flow = Flow::end;
  try {
    if (search.empty()) {
      flow = prefix_every_line(input, out, counters, replace, memory.window);
    } else if (std::memchr(search.data(), kLineFeed, search.size() - 1) != nullptr) {
      flow = read_to_end(input, memory.window);
    } else {
      const bool ahead = threaded && reads_ahead;
      LineRewriterConfig config;
      config.strategy = strategy;
      config.block_size = std::max<std::size_t>(options.block_size, 1);
      // Half a block of a line is kept in the window; the rest of a longer
      // line is read again on a hit, or from a stream spilled, or with
      // nowhere to spill held whole.
      config.keep_limit = strategy != Strategy::stream ? config.block_size / 2
                          : options.open_spill         ? options.stream_keep_limit
                                                       : kKeepWhole;
      config.kernel = options.kernel;
      config.scan_ahead = options.scan_ahead;
      config.open_spill = options.open_spill ? &options.open_spill : nullptr;
      LineBuffers buffers{memory.window, memory.scratch, ahead ? &io : nullptr,
                          ahead ? memory.ahead_windows : nullptr,
                          ahead && !memory.line_scans[0].empty() ? memory.line_scans : nullptr};
      flow = memory.second_half.ready()
                 ? rewrite_in_halves(input, out, search, replace, config, buffers,
                                     memory.second_half, options.split_even_if_dense)
                 : rewrite_searching(input, out, search, replace, config, buffers);
    }
  } catch (const std::bad_alloc&) {
    // The engine's own memory never throws; a spill opener or a progress
    // display still might.
    flow = Flow::out_of_memory;
  }
  // Lines rewritten before a read error or running out of memory are
  // complete: they are written, not lost with the buffer.
  const bool flushed = out.flush();
  if (!flushed && (flow == Flow::end || flow == Flow::write_error)) {
    return RewriteResult::write_error;
  }
  return to_result(flow);
}

}  // namespace relinx
