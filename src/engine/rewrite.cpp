// SPDX-License-Identifier: MIT
// The engine's entry: has the plan's memory, runs the mode its plan names,
// and makes sure every rewritten line before a failure reaches the sink.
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
#include "engine/parts.hpp"

namespace relinx {
namespace {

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

RewriteMemory::RewriteMemory(const RewriteOptions& options, std::string_view search,
                             const ByteSource& source)
    : plan(plan_run(options, SourceTraits::of(source), search)) {
  const std::size_t output_size = std::max<std::size_t>(options.output_size, 1);
  if (!window.resize(plan.window_size) || !scratch.resize(plan.block_size) ||
      !output.resize(output_size)) {
    return;
  }
  RunObserver* const observer = options.observer;
  const auto fall_back = [&](Fallback fallback) {
    if (observer != nullptr) observer->fell_back(fallback);
  };
  if (plan.helper == Helper::read_ahead) {
    resize_all(ahead_windows, plan.window_size);
    if (ahead_windows[0].empty()) {
      fall_back(Fallback::no_read_ahead_memory);
      plan.helper = options.write_behind ? Helper::write_behind : Helper::none;
    } else {
      resize_all(line_scans, kPrescanLines * sizeof(LineScan));
      if (line_scans[0].empty()) fall_back(Fallback::no_prescan_memory);
    }
  }
  if (plan.helper == Helper::write_behind) {
    resize_all(behind, output_size);
    if (behind[0].empty()) {
      fall_back(Fallback::no_write_behind_memory);
      plan.helper = Helper::none;
    }
  }
  // As many later parts as memory is had for.
  for (std::size_t had = 1; had < plan.parts; ++had) {
    if (!later_parts[had - 1].have(plan.block_size + search.size(), plan.block_size,
                                   std::max<std::size_t>(options.part_output, 2))) {
      fall_back(Fallback::no_parts_memory);
      plan.parts = had;
    }
  }
  if (observer != nullptr) observer->planned(plan);
}

RewriteResult rewrite_lines(ByteSource& source, ByteSink& sink, std::string_view search,
                            std::string_view replace, const RewriteOptions& options) {
  RewriteMemory memory(options, search, source);
  if (!memory.ready()) return RewriteResult::out_of_memory;
  return rewrite_lines(source, sink, search, replace, options, memory);
}

RewriteResult rewrite_lines(ByteSource& source, ByteSink& sink, std::string_view search,
                            std::string_view replace, const RewriteOptions& options,
                            RewriteMemory& memory) {
  const RunPlan& plan = memory.plan;
  // The I/O thread, when the plan has a job for it and a thread can be had;
  // declared first, so that it stops only after the last flush.
  IoThread io;
  const bool threaded = plan.helper != Helper::none && io.start();
  if (plan.helper != Helper::none && !threaded && options.observer != nullptr) {
    options.observer->fell_back(Fallback::no_thread);
  }
  const bool reads_ahead = threaded && plan.helper == Helper::read_ahead;
  const bool writes_behind = threaded && plan.helper == Helper::write_behind;
  if (reads_ahead) io.read_from(source);
  if (writes_behind) {
    char* buffers[RewriteMemory::kBehindBuffers];
    for (std::size_t i = 0; i < RewriteMemory::kBehindBuffers; ++i) {
      buffers[i] = memory.behind[i].data();
    }
    io.write_to(sink, buffers, RewriteMemory::kBehindBuffers);
  }
  OutputBuffer out(sink, memory.output.data(), memory.output.size(), writes_behind ? &io : nullptr);
  if (plan.strategy == Strategy::mapped) out.copy_always();
  RunCounters counters;
  Input input(source, counters, options.progress);
  Flow flow = Flow::end;
  try {
    switch (plan.needle) {
      case NeedleKind::every_line:
        flow = prefix_every_line(input, out, counters, replace, memory.window);
        break;
      case NeedleKind::matches_none:
        flow = read_to_end(input, memory.window);
        break;
      case NeedleKind::searched: {
        // The needle is analysed here, once for the run: every part and
        // every pass share it.
        const Searcher searcher(search, options.kernel);
        LineRewriterConfig config;
        config.strategy = plan.strategy;
        config.block_size = plan.block_size;
        config.keep_limit = plan.keep_limit;
        config.searcher = &searcher;
        config.prescan_when = options.prescan_when;
        config.open_spill = options.open_spill ? &options.open_spill : nullptr;
        config.observer = options.observer;
        LineBuffers buffers{
            memory.window, memory.scratch, reads_ahead ? &io : nullptr,
            reads_ahead ? memory.ahead_windows : nullptr,
            reads_ahead && !memory.line_scans[0].empty() ? memory.line_scans : nullptr};
        flow = plan.parts > 1
                   ? rewrite_in_parts(input, out, replace, config, buffers, memory.later_parts,
                                      plan.parts - 1, options.parts_even_if_dense)
                   : rewrite_searching(input, out, replace, config, buffers);
        break;
      }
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
