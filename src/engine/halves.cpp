// SPDX-License-Identifier: MIT
#include "engine/halves.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "bytes.hpp"

#if defined(RELINX_THREADS)
#include "platform/posix/posix_thread.hpp"
#endif

namespace relinx {
namespace {

constexpr std::uint64_t kToTheEnd = std::numeric_limits<std::uint64_t>::max();

// How far past the middle the first line start is looked for: a file whose
// lines are longer than this is rewritten in one pass.
constexpr std::uint64_t kLookForLineStart = 1024 * 1024;

// The second thread gives up once its output is more than 1/kDenseShare of
// what it read, after its first kDenseAfter bytes: where lines are rewritten
// densely the first thread's reading ahead does better alone.
constexpr std::uint64_t kDenseShare = 32;
constexpr std::uint64_t kDenseAfter = 1024 * 1024;

// Bytes [begin, end) of a source, read at offsets (so that two threads can
// read two ranges of one file at once) and seen by the engine as a whole
// input that starts at 0. Asked to stop, it ends at the next line start.
class Range final : public ByteSource {
 public:
  Range(ByteSource& source, std::uint64_t begin, std::uint64_t end = kToTheEnd)
      : source_(source), begin_(begin), end_(end) {}

  // The second half's range: what it no longer needs may still be needed
  // by the first half, below it, so it releases nothing.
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

// Whether the file's first block says a second thread will pay: its lines
// are not rewritten densely, as the line rewriter counts it before it reads
// ahead (one line in 4 KiB; a second reader beside that thread slowed every
// dense row by 3 to 6 ms), and they are not so long (16 KiB on average)
// that one hit makes a run's output dense in bytes (1 MiB lines, half of
// them rewritten: 70.5 against 75.1 ms). Occurrences stand in for lines,
// which is enough for a guess; a file that turns dense later is caught by
// kDenseShare.
bool first_block_is_sparse(ByteSource& source, const Searcher& searcher, ByteBuffer& buffer) {
  const std::ptrdiff_t got = source.read_some_at(0, buffer.data(), buffer.size());
  if (got <= 0) return false;
  const char* const begin = buffer.data();
  const char* const end = begin + got;
  const std::size_t size = static_cast<std::size_t>(got);
  std::size_t lines = 0;
  for (const char* at = begin; lines * 16384 < size; ++at, ++lines) {
    at = find_byte(at, end, kLineFeed);
    if (at == nullptr) return false;
  }
  std::size_t hits = 0;
  for (const char* at = begin; hits * 4096 < size; ++hits) {
    const char* const hit = searcher.find(at, end);
    if (hit == nullptr) return true;
    at = hit + 1;
  }
  return false;
}

// Its output goes nowhere but its buffer: filling it ends the run as a
// write error, and the first thread then does that half itself.
struct NoSink final : ByteSink {
  bool write(const char*, std::size_t) override { return false; }
};

// The second half's run, on its thread.
struct SecondHalf {
  SecondHalf(ByteSource& source, std::uint64_t begin, std::string_view replace_text,
             const LineRewriterConfig& first_config, SecondHalfBuffers& memory)
      : range(source, begin),
        input(range, counters, nullptr),
        out(sink, memory.output.data(), memory.output.size()),
        replace(replace_text),
        config(first_config),
        buffers{memory.window, memory.scratch} {
    // Stopped with room left for the lines of the window in hand.
    range.stop_when(out, memory.output.size() / 2);
    range.keep_all();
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
  Flow flow = Flow::read_error;
};

void* run_second_half(void* half) {
  static_cast<SecondHalf*>(half)->run();
  return nullptr;
}

#if defined(RELINX_THREADS)
using Thread = PosixThread;
#else
struct Thread {
  bool start(void* (*)(void*), void*, std::size_t) { return false; }
  void join() {}
};
#endif

}  // namespace

bool SecondHalfBuffers::have(std::size_t window_size, std::size_t scratch_size,
                             std::size_t output_size) {
  if (window.resize(window_size) && scratch.resize(scratch_size) && output.resize(output_size)) {
    return true;
  }
  *this = SecondHalfBuffers();
  return false;
}

Flow rewrite_in_halves(Input& input, OutputBuffer& out, std::string_view replace,
                       const LineRewriterConfig& config, LineBuffers& buffers,
                       SecondHalfBuffers& second, bool even_if_dense) {
  ByteSource& source = input.raw();
  const auto one_pass = [&](Fallback why) {
    if (config.observer != nullptr) config.observer->fell_back(why);
    return rewrite_searching(input, out, replace, config, buffers);
  };
  // Source bytes [begin, end) on this thread; `reached` learns where the
  // bytes read ended.
  const auto part = [&](std::uint64_t begin, std::uint64_t end, std::uint64_t& reached) {
    Range range(source, begin, end);
    // The line rewriter waits for its reads in flight before it returns, so
    // the reading thread never reads a range that is gone.
    if (buffers.reader != nullptr) buffers.reader->read_from(range);
    Input part_input(range, input.counters(), input.progress());
    const Flow flow = rewrite_searching(part_input, out, replace, config, buffers);
    reached = range.reached();
    return flow;
  };
  if (!even_if_dense && !first_block_is_sparse(source, *config.searcher, buffers.window)) {
    return one_pass(Fallback::halves_dense);
  }
  const std::optional<std::uint64_t> middle =
      line_start_after(source, source.size() / 2, buffers.window);
  if (!middle || *middle >= source.size()) return one_pass(Fallback::halves_no_middle);
  SecondHalf half(source, *middle, replace, config, second);
  Thread thread;
  // However the first half ends, an exception included, the second stops
  // at its next read before it is joined, rather than rewriting on.
  struct StopSecond {
    Range& range;
    ~StopSecond() { range.stop(); }
  };
  // The line rewriter keeps little on the stack: one batch of scanned lines.
  if (!thread.start(&run_second_half, &half, 256 * 1024)) {
    return one_pass(Fallback::halves_no_thread);
  }
  const StopSecond stop_second{half.range};
  std::uint64_t first_reached = 0;
  const Flow first = part(0, *middle, first_reached);
  half.range.stop();
  thread.join();
  // A first half that ended short of the middle is a file cut short under
  // the run: it ends there, as one pass would, and nothing after it (a
  // line the cut left without its end) is joined to lines read before.
  if (first != Flow::end || first_reached != *middle) return first;
  // What the second thread wrote is the rewrite of [middle, reached): it
  // follows here, unless it failed, when this thread rewrites from the
  // middle on itself.
  std::uint64_t from = *middle;
  if (half.flow == Flow::end) {
    out.append(half.out.gathered_bytes());
    input.counters().lines_written += half.counters.lines_written;
    from = half.range.reached();
  } else if (config.observer != nullptr) {
    config.observer->fell_back(Fallback::second_half_redone);
  }
  if (out.failed()) return Flow::write_error;
  input.join_part(from - *middle);
  // The second thread read to the file's end: one pass would not read on
  // (bytes appended since would be taken for a line of their own).
  if (half.flow == Flow::end && half.range.at_source_end()) return Flow::end;
  std::uint64_t rest_reached = 0;
  return part(from, kToTheEnd, rest_reached);
}

}  // namespace relinx
