// SPDX-License-Identifier: MIT
#include "rewrite.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

#include "bytes.hpp"
#include "output_buffer.hpp"
#include "search_kernels.hpp"

namespace relinx {
namespace {

constexpr char kLineFeed = '\n';
// A stream's line is held whole, however long, when there is nowhere to spill it.
constexpr std::size_t kKeepWhole = static_cast<std::size_t>(-1);

// next: go on searching the window; refill: the window is done, read more.
enum class Flow { next, refill, end, read_error, write_error, out_of_memory };

RewriteResult to_result(Flow flow) {
  switch (flow) {
    case Flow::read_error:
      return RewriteResult::read_error;
    case Flow::write_error:
      return RewriteResult::write_error;
    case Flow::out_of_memory:
      return RewriteResult::out_of_memory;
    default:
      return RewriteResult::ok;
  }
}

// The source as the engine sees it: reads pass through, and whoever watches
// hears after each one how far the run has come.
class Input {
 public:
  Input(ByteSource& source, ProgressHook* progress) : source_(source), progress_(progress) {}

  std::ptrdiff_t read(char* dst, std::size_t capacity) {
    const std::ptrdiff_t got = source_.read(dst, capacity);
    if (got > 0) {
      bytes_read_ += static_cast<std::uint64_t>(got);
      if (progress_ != nullptr) progress_->on_read(bytes_read_, lines_written_);
    }
    return got;
  }
  bool can_reread() const { return source_.can_reread(); }
  bool read_at(std::uint64_t offset, char* dst, std::size_t size) {
    return source_.read_at(offset, dst, size);
  }
  void release_before(std::uint64_t offset) { source_.release_before(offset); }
  void count_line() { ++lines_written_; }

 private:
  ByteSource& source_;
  ProgressHook* const progress_;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t lines_written_ = 0;
};

// The general case: a non-empty needle with no line feed before its last byte.
//
// The window buf_[0, len_) holds the input's bytes [base_, base_ + len_).
// Offsets are absolute (from the start of the input) so that they survive
// refills. line_start_ is where the line being scanned begins; it lies inside
// the window unless that line grew too long to hold, in which case only its
// last needle-size − 1 bytes are kept and its start is read again on a hit.
// [line_start_, scan_) holds neither an occurrence nor a line feed, so each
// byte is searched once for the needle and once at most for a line feed.
class LineRewriter {
 public:
  LineRewriter(Input& source, OutputBuffer& out, ByteBuffer& window, std::string_view search,
               std::string_view replace, const RewriteOptions& options, std::size_t block_size)
      : source_(source),
        out_(out),
        searcher_(search, options.kernel.find != nullptr ? options.kernel : best_kernel()),
        replace_(replace),
        needle_ends_line_(search.back() == kLineFeed),
        patch_in_place_(replace.size() == search.size()),
        rereadable_(source.can_reread()),
        block_size_(block_size),
        keep_limit_(rereadable_                     ? block_size_ / 2
                    : options.open_spill != nullptr ? options.stream_keep_limit
                                                    : kKeepWhole),
        min_read_(std::max<std::size_t>(block_size_ / 2, 1)),
        open_spill_(options.open_spill),
        buf_(window) {}

  Flow run() {
    for (;;) {
      Flow flow = rewrite_window();
      if (flow == Flow::refill) flow = refill();
      if (flow != Flow::next) return flow;
    }
  }

 private:
  // Writes every line of the window that holds an occurrence, from scan_ on.
  // Returns `refill` when the window holds no further occurrence. The loop keeps
  // its state in locals: the output's memcpy may alias any member.
  Flow rewrite_window() {
    char* const data = buf_.data();
    const char* const end = data + len_;
    const std::size_t size = searcher_.size();
    const char* scan = data + (scan_ - base_);
    // Null while the line began before the window.
    const char* line = line_start_ >= base_ ? data + (line_start_ - base_) : nullptr;
    // Window bytes waiting to be appended. The rest of one rewritten line and
    // the start of the next are often adjacent, and go out in one copy.
    const char* span_begin = scan;
    const char* span_end = scan;
    auto append_span = [&](const char* from, const char* to) {
      if (from != span_end) {
        out_.append(span_begin, static_cast<std::size_t>(span_end - span_begin));
        span_begin = from;
      }
      span_end = to;
    };
    auto flush_span = [&] {
      out_.append(span_begin, static_cast<std::size_t>(span_end - span_begin));
      span_begin = span_end;
    };

    // Once several consecutive lines have matched, go line by line: the line
    // kernel scans a batch of lines for their ends and hits in one pass,
    // which spares looking back for the line start after every hit. A run
    // of lines without a hit switches back to searching the whole rest of
    // the window. Measured with callgrind on 32 MiB logs with 10%, 25%, 50%,
    // 75% and 100% of lines matching: entering after 4 adjacent hits and
    // leaving after 8 misses beat every pair from (1, 2) to (8, 8); leaving
    // at the first miss cost 50%-matching text 65% more instructions.
    constexpr int kAdjacentHitsForLineByLine = 4;
    constexpr int kMissesToLeaveLineByLine = 8;
    int misses = 0;
    int adjacent_hits = 0;
    bool line_by_line = false;
    // Scanned lines from `scan` on, [next_line, last_line) not yet written.
    constexpr std::size_t kBatch = 32;
    LineScan lines[kBatch];
    std::size_t next_line = 0;
    std::size_t last_line = 0;
    for (;;) {
      const char* hit = nullptr;
      const char* line_end = nullptr;
      if (line_by_line) {
        if (next_line == last_line) {
          next_line = 0;
          last_line = searcher_.scan_lines(scan, end, lines, kBatch);
          line_by_line = last_line != 0;
          if (!line_by_line) continue;
        }
        const LineScan found = lines[next_line++];
        if (found.hit == nullptr) {
          line = scan = found.line_end;
          if (++misses < kMissesToLeaveLineByLine) continue;
          misses = 0;
          line_by_line = false;
          next_line = last_line = 0;
          adjacent_hits = 0;
          continue;
        }
        misses = 0;
        hit = found.hit;
        line_end = found.line_end;
      } else {
        hit = searcher_.find(scan, end);
        if (hit == nullptr) break;
        const char* const lf = find_last_byte(scan, hit, kLineFeed);
        // Does this line follow a rewritten one?
        adjacent_hits = lf == nullptr && line == scan ? adjacent_hits + 1 : 0;
        line_by_line = adjacent_hits >= kAdjacentHitsForLineByLine;
        misses = 0;
        if (lf != nullptr) line = lf + 1;
        if (line == nullptr) {
          flush_span();
          if (const Flow flow = copy_dropped_start(); flow != Flow::next) return flow;
          line = data;
        }
      }
      append_span(line, hit);
      if (patch_in_place_) {
        // The window is ours: the replacement overwrites the occurrence, and
        // a run of rewritten lines leaves the window in one copy, not two a line.
        copy_short(data + (hit - data), replace_.data(), size);
        append_span(hit, hit + size);
      } else {
        flush_span();
        out_.append_short(replace_);
      }
      source_.count_line();
      const char* const rest = hit + size;
      if (line_end == nullptr) {
        line_end = rest;
        if (!needle_ends_line_) {
          const char* const lf = find_byte(rest, end, kLineFeed);
          if (lf == nullptr) {
            append_span(rest, end);
            flush_span();
            return copy_to_line_end();
          }
          line_end = lf + 1;
        }
      }
      append_span(rest, line_end);
      line = scan = line_end;
      if (out_.failed()) return Flow::write_error;
    }
    flush_span();
    scan_ = base_ + static_cast<std::uint64_t>(scan - data);
    if (line != nullptr) line_start_ = base_ + static_cast<std::uint64_t>(line - data);
    return out_.failed() ? Flow::write_error : Flow::refill;
  }

  // Copies the start of the line being rewritten, input bytes [line_start_,
  // base_) that have left the window, from the source again or from the spill.
  Flow copy_dropped_start() {
    if (scratch_.empty() && !scratch_.resize(block_size_)) return Flow::out_of_memory;
    for (std::uint64_t from = line_start_; from < base_ && !out_.failed();) {
      const std::size_t size =
          static_cast<std::size_t>(std::min<std::uint64_t>(base_ - from, scratch_.size()));
      if (rereadable_) {
        if (!source_.read_at(from, scratch_.data(), size)) return Flow::read_error;
      } else if (!spill_->read_at(from - line_start_, scratch_.data(), size)) {
        return Flow::out_of_memory;
      }
      out_.append(scratch_.data(), size);
      from += size;
    }
    return Flow::next;
  }

  // Stores window bytes [from, to) of the line being scanned before they
  // leave the window: the spill then holds [line_start_, to).
  Flow spill(std::uint64_t from, std::uint64_t to) {
    if (!spill_) {
      spill_ = open_spill_();
      if (!spill_) return Flow::out_of_memory;
    }
    if (from == line_start_) spill_->clear();  // a new line: what it held is stale
    if (!spill_->write_at(from - line_start_, buf_.data() + (from - base_),
                          static_cast<std::size_t>(to - from))) {
      return Flow::out_of_memory;
    }
    return Flow::next;
  }

  // After a hit whose line runs past the window: stream the rest of that line
  // through, block by block, holding none of it.
  Flow copy_to_line_end() {
    for (;;) {
      if (out_.failed()) return Flow::write_error;
      base_ += len_;
      len_ = 0;
      line_start_ = scan_ = base_;
      source_.release_before(base_);
      const std::ptrdiff_t got = source_.read(buf_.data(), buf_.size());
      if (got < 0) return Flow::read_error;
      if (got == 0) return Flow::end;
      len_ = static_cast<std::size_t>(got);
      const char* const data = buf_.data();
      if (const char* lf = find_byte(data, data + len_, kLineFeed)) {
        const std::size_t line_end = static_cast<std::size_t>(lf + 1 - data);
        out_.append(data, line_end);
        line_start_ = scan_ = base_ + line_end;
        return out_.failed() ? Flow::write_error : Flow::next;
      }
      out_.append(data, len_);
    }
  }

  // The window holds no further occurrence: keep what a later occurrence may
  // still need (the incomplete last line, or just its tail) and read more.
  Flow refill() {
    const char* const data = buf_.data();
    if (const char* lf = find_last_byte(data + (scan_ - base_), data + len_, kLineFeed)) {
      line_start_ = base_ + static_cast<std::uint64_t>(lf + 1 - data);
    }
    source_.release_before(line_start_);
    const std::uint64_t end = base_ + len_;
    // An occurrence that ends in the next read starts at most size − 1 bytes back.
    const std::uint64_t tail = end - std::min<std::uint64_t>(len_, searcher_.size() - 1);
    scan_ = std::max(line_start_, tail);
    const bool keep_line = line_start_ >= base_ && end - line_start_ <= keep_limit_;
    const std::uint64_t keep_from = keep_line ? line_start_ : scan_;
    // A line's start that leaves the window and cannot be read again from
    // the source goes to the spill first.
    if (!rereadable_ && keep_from > line_start_) {
      if (const Flow flow = spill(std::max(line_start_, base_), keep_from); flow != Flow::next) {
        return flow;
      }
    }
    const std::size_t kept = static_cast<std::size_t>(end - keep_from);
    std::memmove(buf_.data(), data + (keep_from - base_), kept);
    base_ = keep_from;
    len_ = kept;

    // Only a source that cannot be re-read makes the window grow: it holds
    // a line up to keep_limit_ until the line's first occurrence shows up.
    if (buf_.size() - len_ < min_read_ &&
        !buf_.resize(std::max(buf_.size() * 2, len_ + block_size_), len_)) {
      return Flow::out_of_memory;
    }
    const std::ptrdiff_t got = source_.read(buf_.data() + len_, buf_.size() - len_);
    if (got < 0) return Flow::read_error;
    if (got == 0) return Flow::end;
    len_ += static_cast<std::size_t>(got);
    return Flow::next;
  }

  Input& source_;
  OutputBuffer& out_;
  const Searcher searcher_;
  const std::string_view replace_;
  const bool needle_ends_line_;
  const bool patch_in_place_;
  const bool rereadable_;
  const std::size_t block_size_;
  // The most of one line the window holds; the rest of it is read again
  // from the source, or from the spill, on a hit.
  const std::size_t keep_limit_;
  const std::size_t min_read_;
  const std::function<std::unique_ptr<SpillStore>()>& open_spill_;
  ByteBuffer& buf_;
  ByteBuffer scratch_;                 // for copying a long line's start back
  std::unique_ptr<SpillStore> spill_;  // opened at the first line that needs it
  std::uint64_t base_ = 0;
  std::size_t len_ = 0;
  std::uint64_t line_start_ = 0;
  std::uint64_t scan_ = 0;
};

// An empty needle occurs at the start of every line: every line is written,
// `replace` in front of it.
Flow prefix_every_line(Input& source, OutputBuffer& out, std::string_view replace,
                       ByteBuffer& buf) {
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
        source.count_line();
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

}  // namespace

RewriteMemory::RewriteMemory(const RewriteOptions& options, std::size_t search_size) {
  // The window holds a block and the tail of the one before it, where an
  // occurrence that ends in the new block starts.
  if (window.resize(std::max<std::size_t>(options.block_size, 1) + search_size)) {
    (void)output.resize(std::max<std::size_t>(options.output_size, 1));
  }
}

RewriteResult rewrite_lines(ByteSource& source, ByteSink& sink, std::string_view search,
                            std::string_view replace, const RewriteOptions& options) {
  RewriteMemory memory(options, search.size());
  if (!memory.ready()) return RewriteResult::out_of_memory;
  return rewrite_lines(source, sink, search, replace, options, memory);
}

RewriteResult rewrite_lines(ByteSource& source, ByteSink& sink, std::string_view search,
                            std::string_view replace, const RewriteOptions& options,
                            RewriteMemory& memory) {
  OutputBuffer out(sink, memory.output.data(), memory.output.size());
  const std::size_t block_size = std::max<std::size_t>(options.block_size, 1);
  Input input(source, options.progress);
  Flow flow = Flow::end;
  try {
    if (search.empty()) {
      flow = prefix_every_line(input, out, replace, memory.window);
    } else if (std::memchr(search.data(), kLineFeed, search.size() - 1) != nullptr) {
      flow = read_to_end(input, memory.window);
    } else {
      LineRewriter rewriter(input, out, memory.window, search, replace, options, block_size);
      flow = rewriter.run();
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
