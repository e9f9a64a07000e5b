// SPDX-License-Identifier: MIT
// The engine's entry: has the plan's memory, runs the mode its plan names,
// and makes sure every rewritten line before a failure reaches the sink.
#include "engine/rewrite.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

#include "bytes.hpp"
#include "engine/chunks.hpp"
#include "engine/engine.hpp"
#include "engine/line_rewriter.hpp"
#include "engine/ordered_writer.hpp"
#include "engine/output_buffer.hpp"
#include "engine/run_buffers.hpp"
#include "engine/utf16_rewriter.hpp"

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

// The first `count` of `buffers`, `size` bytes each, or all of them empty.
bool have_all(ByteBuffer* buffers, std::size_t count, std::size_t size) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!buffers[i].resize(size)) {
      for (std::size_t j = 0; j < count; ++j) buffers[j] = ByteBuffer();
      return false;
    }
  }
  return true;
}

// The writer's pool behind the workers: one buffer each and one more, so
// that a worker goes on with its next chunk while the writer writes the one
// before it. The memory's ceiling is this count of chunk outputs (and the
// workers' windows), whatever the input.
std::size_t chunk_pool(std::size_t workers) {
  return std::min(workers + 1, OrderedWriter::kMaxPool);
}

// Lines rewritten before a read error or running out of memory are
// complete: they are written, not lost with the buffer.
RewriteResult finish(OutputBuffer& out, Flow flow) {
  const bool flushed = out.flush();
  if (!flushed && (flow == Flow::end || flow == Flow::write_error)) {
    return RewriteResult::write_error;
  }
  return to_result(flow);
}

// A source that begins with a UTF-16 mark, in one pass on this thread.
RewriteResult rewrite_in_utf16(ByteSource& source, ByteSink& sink, std::string_view search,
                               std::string_view replace, const RewriteOptions& options,
                               TextForm form, const RunPlan& plan, RunBuffers& had) {
  if (!well_formed_utf8(search) || !well_formed_utf8(replace)) {
    return RewriteResult::text_not_unicode;
  }
  sink.writes_utf16(form);
  OutputBuffer out(sink, had.output.data(), had.output.size());
  RunCounters counters;
  Input input(source, counters, options.progress);
  Utf16Config config;
  config.form = form;
  config.crlf = options.text_streams;
  config.block_size = plan.block_size;
  config.keep_limit = plan.keep_limit;
  config.streams = !source.can_reread();
  config.open_spill = options.open_spill ? &options.open_spill : nullptr;
  config.kernel = options.kernel;
  Flow flow = Flow::end;
  try {
    flow = rewrite_utf16(input, out, search, replace, config, had.window, had.scratch);
  } catch (const std::bad_alloc&) {
    flow = Flow::out_of_memory;
  }
  return finish(out, flow);
}

RewriteResult rewrite_bytes(ByteSource& source, ByteSink& sink, std::string_view search,
                            std::string_view replace, const RewriteOptions& options,
                            const RunPlan& plan, RunBuffers& had);

}  // namespace

RewriteMemory::RewriteMemory(const RewriteOptions& options, std::string_view search,
                             ByteSource& source, SourceTraits measured,
                             const std::function<std::optional<ViewCost>()>& probe)
    : buffers_(new (std::nothrow) RunBuffers) {
  if (!buffers_) return;
  RunBuffers& memory = *buffers_;
  const std::size_t block_size = std::max<std::size_t>(options.block_size, 1);
  if (!memory.scratch.resize(block_size)) return;
  // A file shows its first bytes before it is read: a UTF-16 one is planned
  // as the UTF-16 rewriter runs, one pass on this thread, its window room
  // for a block past the kept half and for the needle's units (at most
  // twice its UTF-8 bytes).
  if (measured.can_reread) {
    char first[2];
    const std::ptrdiff_t got = source.peek_start(first, sizeof first);
    text_ = got < 0 ? TextForm::bytes
                    : text_form_of(std::string_view(first, static_cast<std::size_t>(got)));
  }
  if (text_ && *text_ != TextForm::bytes) {
    RewriteOptions one_pass = options;
    one_pass.write_behind = false;
    one_pass.max_workers = 0;
    measured.can_view = false;
    plan_ = plan_run(one_pass, measured, search, false);
    plan_.window_size = plan_.block_size + 2 * search.size() + 4;
    if (!memory.window.resize(plan_.window_size) ||
        !memory.output.resize(std::max<std::size_t>(options.output_size, 1))) {
      return;
    }
    if (options.observer != nullptr) options.observer->planned(plan_);
    return;
  }
  plan_ = plan_run(options, measured, search);
  // The plan asks for what it weighs: whether the file reads at offsets,
  // where it would be cut into chunks, and what viewing costs, where that
  // decides the way.
  if (plan_.wants_offsets) {
    measured.offsets = source.read_some_at(0, memory.scratch.data(), 1) >= 0 ? Offsets::readable
                                                                             : Offsets::unreadable;
    plan_ = plan_run(options, measured, search);
  }
  if (plan_.wants_probe) {
    measured.probed = true;
    if (probe) measured.view_cost = probe();
    plan_ = plan_run(options, measured, search);
  }
  RunPlan& plan = plan_;
  const std::size_t output_size = std::max<std::size_t>(options.output_size, 1);
  if (!memory.window.resize(plan.window_size) || !memory.output.resize(output_size)) return;
  RunObserver* const observer = options.observer;
  const auto fall_back = [&](Fallback fallback) {
    if (observer != nullptr) observer->fell_back(fallback);
  };
  const auto refused = [&](MemoryUse use) { return (options.refuse_memory & use) != 0; };
  if (plan.helper == Helper::chunks) {
    // As many workers as memory is had for, and the pool behind them.
    std::size_t had = 0;
    while (had < plan.workers && !refused(kWorkerMemory) &&
           memory.workers[had].have(plan.window_size, plan.block_size)) {
      ++had;
    }
    const std::size_t chunk_output = std::max<std::size_t>(options.chunk_output, 1);
    while (had != 0 && !have_all(memory.pool, chunk_pool(had), chunk_output)) {
      memory.workers[--had] = WorkerBuffers();
    }
    if (had < plan.workers) fall_back(Fallback::no_worker_memory);
    if (had == 0) {
      plan.helper = options.write_behind ? Helper::write_behind : Helper::none;
      plan.workers = 0;
      plan.chunk_size = 0;
    } else {
      plan.workers = had;
      memory.pool_count = chunk_pool(had);
    }
  }
  if (plan.helper == Helper::write_behind) {
    if (!refused(kWriteBehindMemory) &&
        have_all(memory.pool, RunBuffers::kBehindBuffers, output_size)) {
      memory.pool_count = RunBuffers::kBehindBuffers;
    } else {
      fall_back(Fallback::no_write_behind_memory);
      plan.helper = Helper::none;
    }
  }
  if (observer != nullptr) observer->planned(plan);
}

RewriteMemory::~RewriteMemory() = default;
RewriteMemory::RewriteMemory(RewriteMemory&&) noexcept = default;
RewriteMemory& RewriteMemory::operator=(RewriteMemory&&) noexcept = default;

bool RewriteMemory::takes_texts(std::string_view search, std::string_view replace) const {
  return !text_ || *text_ == TextForm::bytes ||
         (well_formed_utf8(search) && well_formed_utf8(replace));
}

bool RewriteMemory::ready() const {
  return buffers_ && !buffers_->window.empty() && !buffers_->scratch.empty() &&
         !buffers_->output.empty();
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
  // A stream shows whether it begins with a UTF-16 mark only once its first
  // bytes are read; a byte run is then given them back first.
  std::optional<StreamStart> start;
  ByteSource* from = &source;
  if (!memory.text_) {
    start.emplace(source);
    if (start->failed()) return RewriteResult::read_error;
    memory.text_ = text_form_of(start->bytes());
    from = &*start;
  }
  if (*memory.text_ != TextForm::bytes) {
    return rewrite_in_utf16(*from, sink, search, replace, options, *memory.text_, memory.plan_,
                            *memory.buffers_);
  }
  return rewrite_bytes(*from, sink, search, replace, options, memory.plan_, *memory.buffers_);
}

namespace {

RewriteResult rewrite_bytes(ByteSource& source, ByteSink& sink, std::string_view search,
                            std::string_view replace, const RewriteOptions& options,
                            const RunPlan& plan, RunBuffers& had) {
  // The writer, where the plan has threads: on a thread of its own behind
  // a run in one pass, or on this one behind the workers. Declared first,
  // so that it stops only after the last flush.
  std::optional<OrderedWriter> writer;
  if (plan.helper != Helper::none) writer.emplace(sink, had.pool, had.pool_count);
  const bool chunks = plan.helper == Helper::chunks;
  const bool behind = plan.helper == Helper::write_behind && writer->start_behind();
  if (plan.helper == Helper::write_behind && !behind && options.observer != nullptr) {
    options.observer->fell_back(Fallback::no_thread);
  }
  char* const first = behind ? writer->first_buffer() : had.output.data();
  OutputBuffer out(sink, first != nullptr ? first : had.output.data(),
                   behind ? had.pool[0].size() : had.output.size(), behind ? &*writer : nullptr);
  if (plan.strategy == Strategy::mapped) out.copy_always();
  RunCounters counters;
  Input input(source, counters, options.progress);
  Flow flow = Flow::end;
  try {
    switch (plan.needle) {
      case NeedleKind::every_line:
        flow = prefix_every_line(input, out, counters, replace, had.window);
        break;
      case NeedleKind::matches_none:
        flow = read_to_end(input, had.window);
        break;
      case NeedleKind::searched: {
        // The needle is analysed here, once for the run: every chunk and
        // every pass share it.
        const Searcher searcher(search, options.kernel);
        LineRewriterConfig config;
        config.strategy = plan.strategy;
        config.block_size = plan.block_size;
        config.keep_limit = plan.keep_limit;
        config.searcher = &searcher;
        config.open_spill = options.open_spill ? &options.open_spill : nullptr;
        config.observer = options.observer;
        LineBuffers buffers{had.window, had.scratch};
        const ChunkShape shape{plan.chunk_size, had.pool[0].size()};
        flow = chunks ? rewrite_in_chunks(input, *writer, replace, config, shape, had.workers,
                                          plan.workers, out, buffers)
                      : rewrite_searching(input, out, replace, config, buffers);
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    // The engine's own memory never throws; a spill opener or a progress
    // display still might.
    flow = Flow::out_of_memory;
  }
  return finish(out, flow);
}

}  // namespace
}  // namespace relinx
