// SPDX-License-Identifier: MIT
// A big file with few hits in parts at once, one a core: where each part
// starts, each later part's run on its thread into memory, and the merge
// on this thread that writes them in order and does again what a part
// could not.
#include "engine/parts.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "bytes.hpp"
#include "platform/thread.hpp"

namespace relinx {
namespace {

constexpr std::uint64_t kToTheEnd = std::numeric_limits<std::uint64_t>::max();

// How far past the middle the first line start is looked for: a file whose
// lines are longer than this is rewritten in one pass.
constexpr std::uint64_t kLookForLineStart = 1024 * 1024;

// A later part gives up once its output is more than 1/kDenseShare of what
// it read, after its first kDenseAfter bytes: where lines are rewritten
// densely the first thread's reading ahead does better alone.
constexpr std::uint64_t kDenseShare = 32;
constexpr std::uint64_t kDenseAfter = 1024 * 1024;

// Bytes [begin, end) of a source, read at offsets (so that the parts'
// threads can read their ranges of one file at once) and seen by the engine
// as a whole input that starts at 0. Asked to stop, it ends at the next line
// start.
class Range final : public ByteSource {
 public:
  Range(ByteSource& source, std::uint64_t begin, std::uint64_t end = kToTheEnd)
      : source_(source), begin_(begin), end_(end) {}

  // A later part's range: what it no longer needs may still be needed by
  // the parts below it, so it releases nothing.
  void keep_all() { releases_ = false; }

  // Stops the range at the first line start it reads after now, or after
  // `output` has gathered `limit` bytes.
  void stop() { stop_.store(true, std::memory_order_relaxed); }
  void stop_when(const OutputBuffer& output, std::size_t limit) {
    watched_ = &output;
    limit_ = limit;
  }

  // Where the bytes served end, as an offset of the source.
  std::uint64_t reached() const { return begin_ + served_; }
  // Whether a read found the source's end before the range's.
  bool at_source_end() const { return at_source_end_; }

  std::ptrdiff_t read(char* dst, std::size_t capacity) override {
    if (begin_ + served_ >= end_) return 0;
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity, end_ - begin_ - served_));
    std::ptrdiff_t got = source_.read_some_at(begin_ + served_, dst, size);
    if (got == 0) at_source_end_ = true;
    if (got <= 0) return got;
    if (stopping()) {
      if (const char* lf = find_byte(dst, dst + got, kLineFeed)) {
        got = lf + 1 - dst;
        end_ = begin_ + served_ + static_cast<std::uint64_t>(got);
      }
    }
    served_ += static_cast<std::uint64_t>(got);
    return got;
  }
  bool can_reread() const override { return true; }
  bool read_at(std::uint64_t offset, char* dst, std::size_t size) override {
    return source_.read_at(begin_ + offset, dst, size);
  }
  void release_before(std::uint64_t offset) override {
    if (releases_) source_.release_before(begin_ + offset);
  }

 private:
  bool stopping() const {
    if (stop_.load(std::memory_order_relaxed)) return true;
    if (watched_ == nullptr) return false;
    const std::size_t gathered = watched_->gathered();
    return gathered >= limit_ || (served_ >= kDenseAfter && gathered > served_ / kDenseShare);
  }

  ByteSource& source_;
  const std::uint64_t begin_;
  std::uint64_t end_;
  std::uint64_t served_ = 0;  // bytes read() gave, from begin_
  std::atomic<bool> stop_{false};
  const OutputBuffer* watched_ = nullptr;
  std::size_t limit_ = 0;
  bool releases_ = true;
  bool at_source_end_ = false;
};

// Where the first line that starts after `from` starts (just past the first
// line feed at or after `from`), looked for in reads that start within
// kLookForLineStart bytes of it; none at the end, on a read error or past that.
std::optional<std::uint64_t> line_start_after(ByteSource& source, std::uint64_t from,
                                              ByteBuffer& buffer) {
  for (std::uint64_t at = from; at - from < kLookForLineStart;) {
    const std::ptrdiff_t got = source.read_some_at(at, buffer.data(), buffer.size());
    if (got <= 0) return std::nullopt;
    if (const char* lf = find_byte(buffer.data(), buffer.data() + got, kLineFeed)) {
      return at + static_cast<std::uint64_t>(lf + 1 - buffer.data());
    }
    at += static_cast<std::uint64_t>(got);
  }
  return std::nullopt;
}

// Its output goes nowhere but its buffer: filling it ends the part's run
// as a write error, and this thread then does its range itself.
struct NoSink final : ByteSink {
  bool write(const char*, std::size_t) override { return false; }
};

// A later part's run, on its thread: source bytes [begin, end).
struct LaterPart {
  LaterPart(ByteSource& source, std::uint64_t begin, std::uint64_t end,
            std::string_view replace_text, const LineRewriterConfig& first_config,
            PartBuffers& memory)
      : range(source, begin, end),
        input(range, counters, nullptr),
        out(sink, memory.output.data(), memory.output.size()),
        replace(replace_text),
        config(first_config),
        buffers{memory.window, memory.scratch} {
    // Stopped with room left for the lines of the window in hand.
    range.stop_when(out, memory.output.size() / 2);
    range.keep_all();
    // The observer lives on the engine's thread; what a part leaves of its
    // plan shows in how the merge goes.
    config.observer = nullptr;
  }

  void run() {
    try {
      flow = rewrite_searching(input, out, replace, config, buffers);
    } catch (const std::bad_alloc&) {
      flow = Flow::out_of_memory;
    }
  }

  Range range;
  RunCounters counters;
  Input input;
  NoSink sink;
  OutputBuffer out;
  std::string_view replace;
  LineRewriterConfig config;
  LineBuffers buffers;
  Flow flow = Flow::read_error;  // what the part's run gave; read_error until it ran
};

void* run_later_part(void* part) {
  static_cast<LaterPart*>(part)->run();
  return nullptr;
}

// Where the k-th of `parts` equal shares of `size` bytes starts.
std::uint64_t share_start(std::uint64_t size, std::size_t k, std::size_t parts) {
  return size / parts * k + size % parts * k / parts;
}

}  // namespace

// What the file's first block says of whether the parts' threads will pay: its lines
// are not rewritten densely, as the line rewriter counts it before it reads
// ahead (one line in 4 KiB; a second reader beside that thread slowed every
// dense row by 3 to 6 ms), and they are not so long (16 KiB on average)
// that one hit makes a run's output dense in bytes (1 MiB lines, half of
// them rewritten: 70.5 against 75.1 ms). Occurrences stand in for lines,
// which is enough for a guess; a file that turns dense later is caught by
// kDenseShare.
FirstBlock first_block_density(ByteSource& source, const Searcher& searcher, ByteBuffer& buffer) {
  const std::ptrdiff_t got = source.read_some_at(0, buffer.data(), buffer.size());
  if (got <= 0) return FirstBlock::unreadable;
  const char* const begin = buffer.data();
  const char* const end = begin + got;
  const std::size_t size = static_cast<std::size_t>(got);
  std::size_t lines = 0;
  for (const char* at = begin; lines * 16384 < size; ++at, ++lines) {
    at = find_byte(at, end, kLineFeed);
    if (at == nullptr) return FirstBlock::long_lines;
  }
  std::size_t hits = 0;
  for (const char* at = begin; hits * 4096 < size; ++hits) {
    const char* const hit = searcher.find(at, end);
    if (hit == nullptr) return FirstBlock::sparse;
    at = hit + 1;
  }
  return FirstBlock::dense;
}

bool PartBuffers::have(std::size_t window_size, std::size_t scratch_size, std::size_t output_size) {
  if (window.resize(window_size) && scratch.resize(scratch_size) && output.resize(output_size)) {
    return true;
  }
  *this = PartBuffers();
  return false;
}

Flow rewrite_in_parts(Input& input, OutputBuffer& out, std::string_view replace,
                      const LineRewriterConfig& config, LineBuffers& buffers, PartBuffers* later,
                      std::size_t later_count) {
  ByteSource& source = input.raw();
  const auto tell = [&](Fallback why) {
    if (config.observer != nullptr) config.observer->fell_back(why);
  };
  const auto one_pass = [&](Fallback why) {
    tell(why);
    return rewrite_searching(input, out, replace, config, buffers);
  };
  // Source bytes [begin, end) on this thread, written as they go;
  // `reached` learns where the bytes read ended.
  const auto in_line = [&](std::uint64_t begin, std::uint64_t end, std::uint64_t& reached) {
    Range range(source, begin, end);
    // The line rewriter waits for its reads in flight before it returns, so
    // the reading thread never reads a range that is gone.
    if (buffers.reader != nullptr) buffers.reader->read_from(range);
    Input part_input(range, input.counters(), input.progress());
    const Flow flow = rewrite_searching(part_input, out, replace, config, buffers);
    reached = range.reached();
    return flow;
  };
  later_count = std::min(later_count, kMaxParts - 1);
  if (later_count == 0) return rewrite_searching(input, out, replace, config, buffers);
  // starts[i]: where part i starts, each a line start after the one before
  // and before the file's end; shares whose start would not be one go to
  // the part before them.
  const std::uint64_t size = source.size();
  std::uint64_t starts[kMaxParts + 1] = {0};
  std::size_t parts = 1;
  for (std::size_t k = 1; k <= later_count; ++k) {
    const std::optional<std::uint64_t> start =
        line_start_after(source, share_start(size, k, later_count + 1), buffers.window);
    if (!start || *start >= size || *start <= starts[parts - 1]) continue;
    starts[parts++] = *start;
  }
  if (parts == 1) return one_pass(Fallback::parts_no_line_start);
  starts[parts] = kToTheEnd;  // the last part reads on to the end it finds

  // Destroyed in reverse: the guard stops every part, the threads are
  // joined, and only then do the parts they run go.
  std::optional<LaterPart> runs[kMaxParts];
  HelperThread threads[kMaxParts];
  bool no_thread = false;
  for (std::size_t i = 1; i < parts; ++i) {
    runs[i].emplace(source, starts[i], starts[i + 1], replace, config, later[i - 1]);
    // The line rewriter keeps little on the stack: one batch of scanned lines.
    if (!threads[i].start(&run_later_part, &*runs[i], 256 * 1024)) no_thread = true;
  }
  if (no_thread) tell(Fallback::parts_no_thread);
  // However this thread's work ends, an exception included, the later parts
  // stop at their next read before they are joined, rather than rewriting on.
  struct StopAll {
    std::optional<LaterPart>* runs;
    std::size_t parts;
    ~StopAll() {
      for (std::size_t i = 1; i < parts; ++i) runs[i]->range.stop();
    }
  } const stop_all{runs, parts};

  std::uint64_t reached = 0;
  const Flow first = in_line(0, starts[1], reached);
  // A part done here that ended short of its range's end is a file cut
  // short under the run: it ends there, as one pass would, and nothing after
  // it (a line the cut left without its end) is joined to lines read before.
  if (first != Flow::end || reached != starts[1]) return first;
  for (std::size_t i = 1; i < parts; ++i) {
    LaterPart& part = *runs[i];
    const bool ran = threads[i].started();
    part.range.stop();
    threads[i].join();
    // What the part wrote is the rewrite of [starts[i], done): it follows
    // here, unless it failed, when this thread rewrites its range itself.
    std::uint64_t done = starts[i];
    if (ran && part.flow == Flow::end) {
      out.append(part.out.gathered_bytes());
      input.counters().lines_written += part.counters.lines_written;
      done = part.range.reached();
    } else if (ran) {
      tell(Fallback::part_redone);
    }
    if (out.failed()) return Flow::write_error;
    input.join_part(done - starts[i]);
    // The part read to the file's end: one pass would not read on (bytes
    // appended since would be taken for a line of their own).
    if (ran && part.flow == Flow::end && part.range.at_source_end()) return Flow::end;
    if (done == starts[i + 1]) continue;
    const Flow rest = in_line(done, starts[i + 1], reached);
    if (i + 1 == parts || rest != Flow::end || reached != starts[i + 1]) return rest;
  }
  return Flow::end;
}

}  // namespace relinx
