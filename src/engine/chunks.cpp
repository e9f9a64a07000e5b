// SPDX-License-Identifier: MIT
// A file in chunks on workers: where a chunk's first line starts, the
// chunk's bytes as a source of their own that ends with the last line
// starting in it, each worker's loop over the chunks it claims, and the
// caller's thread writing their outputs in order.
#include "engine/chunks.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>

#include "bytes.hpp"
#include "engine/plan.hpp"
#include "platform/thread.hpp"

namespace relinx {
namespace {

constexpr std::uint64_t kToTheEnd = std::numeric_limits<std::uint64_t>::max();

// The first read a chunk makes past its end, for the end of its last line,
// doubling from there: lines are short where it matters, and a block read
// past the end would be read again by the next chunk.
constexpr std::size_t kFirstReadPast = 4096;

// The chunk's lines as a source of their own: from `begin` (a line start)
// on, ending with the line that holds its last byte (at `chunk_end` − 1),
// or at the source's end. Seen by the line rewriter as a whole input from
// offset 0. It ends at its next read once the writer stops.
class ChunkRange final : public ByteSource {
 public:
  ChunkRange(ByteSource& source, std::uint64_t begin, std::uint64_t chunk_end,
             const OrderedWriter& writer)
      : source_(source), writer_(writer), begin_(begin), chunk_end_(chunk_end), at_(begin) {}

  // Where the bytes served end, as an offset of the source.
  std::uint64_t reached() const { return at_; }
  // Whether a read found the source's end before the chunk's last line ended.
  bool at_source_end() const { return at_source_end_; }

  std::ptrdiff_t read(char* dst, std::size_t capacity) override {
    if (at_ >= end_ || writer_.stopping()) return 0;
    std::size_t size = capacity;
    if (at_ < chunk_end_) {
      size = static_cast<std::size_t>(std::min<std::uint64_t>(size, chunk_end_ - at_));
    } else {
      size = std::min(size, read_past_);
      read_past_ = std::min(read_past_ * 2, std::numeric_limits<std::size_t>::max() / 2);
    }
    std::ptrdiff_t got = source_.read_some_at(at_, dst, size);
    if (got == 0) at_source_end_ = true;
    if (got <= 0) return got;
    // The first line feed at or after the chunk's last byte ends its last line.
    if (at_ + static_cast<std::uint64_t>(got) >= chunk_end_) {
      const std::uint64_t from = std::max(at_, chunk_end_ - 1);
      if (const char* lf = find_byte(dst + (from - at_), dst + got, kLineFeed)) {
        got = lf + 1 - dst;
        end_ = at_ + static_cast<std::uint64_t>(got);
      }
    }
    at_ += static_cast<std::uint64_t>(got);
    return got;
  }
  bool can_reread() const override { return true; }
  bool read_at(std::uint64_t offset, char* dst, std::size_t size) override {
    return source_.read_at(begin_ + offset, dst, size);
  }

 private:
  ByteSource& source_;
  const OrderedWriter& writer_;
  const std::uint64_t begin_;
  const std::uint64_t chunk_end_;
  std::uint64_t end_ = kToTheEnd;  // set once the last line's end is read
  std::uint64_t at_;               // the next byte to serve
  std::size_t read_past_ = kFirstReadPast;
  bool at_source_end_ = false;
};

// Where a chunk's first line starts.
struct LineStart {
  enum { found, none, source_end, read_error } kind;
  std::uint64_t at = 0;
};

// The first line start in [begin, end): just past the first line feed in
// [begin − 1, end − 1), read through `scratch` in reads that start small.
LineStart first_line_start(ByteSource& source, std::uint64_t begin, std::uint64_t end,
                           ByteBuffer& scratch) {
  std::size_t ask = std::min(kFirstReadPast, scratch.size());
  for (std::uint64_t at = begin - 1; at < end - 1;) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(ask, end - 1 - at));
    const std::ptrdiff_t got = source.read_some_at(at, scratch.data(), size);
    if (got < 0) return {LineStart::read_error};
    if (got == 0) return {LineStart::source_end};
    if (const char* lf = find_byte(scratch.data(), scratch.data() + got, kLineFeed)) {
      return {LineStart::found, at + static_cast<std::uint64_t>(lf + 1 - scratch.data())};
    }
    at += static_cast<std::uint64_t>(got);
    ask = std::min(ask * 2, scratch.size());
  }
  return {LineStart::none};
}

// What every worker shares.
struct ChunkWork {
  ByteSource& source;
  OrderedWriter& writer;
  std::string_view replace;
  LineRewriterConfig config;
  ChunkShape shape;
};

class Worker {
 public:
  Worker(const ChunkWork& work, WorkerBuffers& memory) : work_(work), memory_(memory) {}

  // Claims chunks until the writer stops.
  void run() {
    for (;;) {
      std::uint64_t number = 0;
      char* const buffer = work_.writer.claim(number);
      if (buffer == nullptr) return;
      ChunkOutcome outcome;
      std::size_t used = 0;
      try {
        used = rewrite_chunk(number, buffer, outcome);
      } catch (const std::bad_alloc&) {
        outcome.flow = Flow::out_of_memory;
      }
      work_.writer.finish(number, buffer, used, outcome);
    }
  }

  static void* main(void* self) {
    static_cast<Worker*>(self)->run();
    return nullptr;
  }

 private:
  // Rewrites chunk `number` into `buffer`, streaming past it; the bytes
  // left in it.
  std::size_t rewrite_chunk(std::uint64_t number, char* buffer, ChunkOutcome& outcome) {
    const std::uint64_t chunk = work_.shape.chunk_size;
    const std::uint64_t begin = number * chunk;
    std::uint64_t start = 0;
    if (number != 0) {
      const LineStart line = first_line_start(work_.source, begin, begin + chunk, memory_.scratch);
      switch (line.kind) {
        case LineStart::found:
          start = line.at;
          break;
        case LineStart::none:
          return 0;  // inside a line an earlier chunk owns
        case LineStart::source_end:
          outcome.ends_run = true;
          return 0;
        case LineStart::read_error:
          outcome.flow = Flow::read_error;
          return 0;
      }
    }
    StreamedSink sink(work_.writer, number);
    OutputBuffer out(sink, buffer, work_.shape.output_size);
    ChunkRange range(work_.source, start, begin + chunk, work_.writer);
    RunCounters counters;
    Input input(range, counters, nullptr);
    LineBuffers buffers{memory_.window, memory_.scratch};
    outcome.flow = rewrite_searching(input, out, work_.replace, work_.config, buffers);
    if (out.failed()) outcome.flow = Flow::write_error;
    outcome.ends_run = range.at_source_end();
    outcome.bytes = range.reached() - start;
    outcome.lines = counters.lines_written;
    return out.gathered();
  }

  const ChunkWork& work_;
  WorkerBuffers& memory_;
};

}  // namespace

bool WorkerBuffers::have(std::size_t window_size, std::size_t scratch_size) {
  if (window.resize(window_size) && scratch.resize(scratch_size)) return true;
  *this = WorkerBuffers();
  return false;
}

Flow rewrite_in_chunks(Input& input, OrderedWriter& writer, std::string_view replace,
                       const LineRewriterConfig& config, ChunkShape shape, WorkerBuffers* workers,
                       std::size_t count, OutputBuffer& out, LineBuffers& buffers) {
  ChunkWork work{input.raw(), writer, replace, config, shape};
  // The observer lives on this thread; what the workers leave of the plan
  // shows in the result.
  work.config.observer = nullptr;
  count = std::min(count, kMaxWorkers);
  // Destroyed in reverse: the writer is stopped, the threads are joined,
  // and only then do the workers they run go.
  std::optional<Worker> runs[kMaxWorkers];
  HelperThread threads[kMaxWorkers];
  struct StopWriter {
    OrderedWriter& writer;
    ~StopWriter() { writer.stop(); }
  } const stop_writer{writer};
  std::size_t started = 0;
  for (std::size_t i = 0; i < count; ++i) {
    runs[i].emplace(work, workers[i]);
    // The line rewriter keeps little on the stack: one batch of scanned lines.
    if (threads[i].start(&Worker::main, &*runs[i], 256 * 1024)) ++started;
  }
  if (started < count && config.observer != nullptr) {
    config.observer->fell_back(Fallback::no_worker_thread);
  }
  if (started == 0) return rewrite_searching(input, out, replace, config, buffers);
  // A run asked to stop writes no more than it would have held unwritten
  // in one pass: the chunks done ahead are dropped, as reads ahead would
  // have been, and it ends as the failed read that stopped it.
  return writer.write_in_order([&input](const ChunkOutcome& outcome) {
    input.join_part(outcome.bytes, outcome.lines);
    return input.raw().stopped() ? Flow::read_error : Flow::end;
  });
}

}  // namespace relinx
