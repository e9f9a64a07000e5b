// SPDX-License-Identifier: MIT
// The general case of the engine: a non-empty needle with no line feed
// before its last byte. Two scan modes share one window: a search of the
// whole rest of the window that finds the line around each hit, and, where
// hits are dense, a scan line by line that finds each line's end and hit in
// one pass. Each mode is its own function and says what it found, or that
// the other mode should take over; one function writes a rewritten line.
#include "engine/line_rewriter.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <optional>

#include "bytes.hpp"
#include "engine/io_thread.hpp"

namespace relinx {
namespace {

// Once several consecutive lines have matched, go line by line: the line
// kernel scans a batch of lines for their ends and hits in one pass, which
// spares looking back for the line start after every hit. A run of lines
// without a hit switches back to searching the whole rest of the window.
// Measured with callgrind on 32 MiB logs with 10%, 25%, 50%, 75% and 100%
// of lines matching: entering after 4 adjacent hits and leaving after 8
// misses beat every pair from (1, 2) to (8, 8); leaving at the first miss
// cost 50%-matching text 65% more instructions.
constexpr int kAdjacentHitsForLineByLine = 4;
constexpr int kMissesToLeaveLineByLine = 8;
constexpr std::size_t kBatch = 32;  // lines per call of the line kernel

// What a mode found.
enum class Step {
  found,              // a hit, with its line located: write it
  found_then_switch,  // the same, and go line by line after it
  switch_mode,        // nothing yet: the other mode takes over from here
  window_done,        // no further hit in the window
  failed,             // the line's start could not be read back (LineRewriter::leave_)
};

// Line-by-line mode's batch of scanned lines from Pass::scan on. Only the
// array: the line kernel writes it, so it lives in memory; its cursor is
// kept in Runs, with the other counters.
using Batch = LineScan[kBatch];

// Where one pass of the modes is in the window. It lives on the stack, not
// in members: the output's memcpy may alias any member, which would make the
// compiler reload them after every copy.
struct Pass {
  Pass(char* window, std::size_t size, std::size_t scan_at, std::optional<std::size_t> line_at)
      : data(window),
        end(window + size),
        scan(window + scan_at),
        line(line_at ? window + *line_at : nullptr),
        span_begin(scan),
        span_end(scan) {}

  // Queues window bytes [from, to) for the output. The rest of one rewritten
  // line and the start of the next are often adjacent and go out in one copy.
  void append(OutputBuffer& out, const char* from, const char* to) {
    if (from != span_end) {
      out.append(span_begin, static_cast<std::size_t>(span_end - span_begin));
      span_begin = from;
    }
    span_end = to;
  }
  void flush(OutputBuffer& out) {
    out.append(span_begin, static_cast<std::size_t>(span_end - span_begin));
    span_begin = span_end;
  }

  char* const data;
  const char* const end;
  // The next byte to search. [line, scan) holds no occurrence and no line feed.
  const char* scan;
  // Where the line that holds `scan` starts; null while it began before the window.
  const char* line;
  // Window bytes queued for the output, [span_begin, span_end).
  const char* span_begin;
  const char* span_end;
  // The hit to write, and one past its line's line feed when a mode knows it.
  const char* hit = nullptr;
  const char* line_end = nullptr;
};

// What the modes count in a pass.
struct Runs {
  int adjacent_hits = 0;  // whole-window mode: hits on consecutive lines, up to this one
  int misses = 0;         // line-by-line mode: lines without a hit in a row
  // Line-by-line mode: the lines [next_line, last_line) of `lines` (the
  // batch, or lines prescanned) are not yet used.
  const LineScan* lines = nullptr;
  std::size_t next_line = 0;
  std::size_t last_line = 0;
};

// Seen through views, the last line this pass wrote: where it ends in the
// input, and its rest, [rest, rest + rest_size) of the window, queued and
// not yet appended while the output holds less than its end there (which
// the output records, for the whole run: OutputBuffer::line_ends_at). After
// a fault the output keeps exactly the lines before it.
struct LinesWritten {
  std::uint64_t last_input_end = 0;  // where the last line written ends in the input
  const char* rest = nullptr;
  std::size_t rest_size = 0;
};

// The window window_[0, len_) holds the input's bytes [base_, base_ + len_).
// Offsets are absolute (from the start of the input) so that they survive
// refills.
//
// Compiled once for a source seen through views and once for the others
// (kViews): each copy has one caller and is inlined whole into it. With one
// copy called from both, the compiler kept the window's pass out of line
// and every line rewritten took 3-5% more instructions (callgrind).
template <bool kViews>
class LineRewriter {
 public:
  LineRewriter(Input& source, OutputBuffer& out, std::string_view replace,
               const LineRewriterConfig& config, LineBuffers& buffers)
      : source_(source),
        out_(out),
        counters_(source.counters()),
        searcher_(*config.searcher),
        replace_(replace),
        needle_ends_line_(searcher_.needle().back() == kLineFeed),
        // A view is the source's, not ours to write over.
        patch_in_place_(replace.size() == searcher_.size() && config.strategy != Strategy::mapped),
        strategy_(config.strategy),
        block_size_(std::max<std::size_t>(config.block_size, 1)),
        keep_limit_(config.keep_limit),
        min_read_(std::max<std::size_t>(block_size_ / 2, 1)),
        open_spill_(config.open_spill),
        observer_(config.observer),
        ring_(buffers.window, buffers.reader, buffers.ahead_windows, buffers.line_scans, searcher_,
              block_size_, config.prescan_when),
        window_(buffers.window.data()),
        scratch_(buffers.scratch) {
    std::memcpy(padded_replace_, replace.data(), std::min(replace.size(), sizeof padded_replace_));
    assert(scratch_.size() >= 1);
    assert(strategy_ == Strategy::stream || keep_limit_ < block_size_);
    assert(buffers.reader == nullptr || strategy_ == Strategy::reading);
  }

  LineRewriter(const LineRewriter&) = delete;
  LineRewriter& operator=(const LineRewriter&) = delete;

  Flow run() {
    for (;;) {
      Flow flow = rewrite_window();
      if (flow == Flow::refill) flow = refill();
      if (flow != Flow::next) return flow;
    }
  }

  // After a fault in a view ended run(): the output keeps every line written
  // whole and nothing of the line after them. The last line's rest may
  // still be queued in the window; it is copied now, under a guard of its
  // own, or where its bytes are gone too, that line is dropped. Returns the
  // bytes of the view after the lines written, which the pass that faulted
  // may have scanned but not yet written (a batch of lines scanned ahead),
  // where they can be told; empty where they cannot.
  std::string_view keep_whole_lines() {
    static_assert(kViews, "only a view's bytes vanish under a copy");
    const std::uint64_t last_end = out_.last_line_end();
    if (out_.appended() >= last_end) {
      out_.keep_up_to(last_end);
      return unwritten_from(std::max(written_.last_input_end, line_start_));
    }
    const std::uint64_t queued_from = last_end - written_.rest_size;
    if (out_.appended() != queued_from) {
      // The copy that faulted was of the last line's rest, part way.
      out_.keep_up_to(out_.before_last_line_end());
      return {};
    }
    struct Rest {
      OutputBuffer& out;
      const char* data;
      std::size_t size;
    } rest{out_, written_.rest, written_.rest_size};
    const bool copied = source_.raw().guard_views(
        [](void* context) {
          auto& self = *static_cast<Rest*>(context);
          self.out.append(self.data, self.size);
        },
        &rest);
    if (!copied) {
      out_.keep_up_to(out_.before_last_line_end());
      return {};
    }
    return unwritten_from(written_.last_input_end);
  }

 private:
  // Writes every line of the window that holds an occurrence, from scan_ on,
  // switching between the two modes. Returns `refill` when the window holds
  // no further occurrence.
  Flow rewrite_window() {
    check_invariants();
    Pass pass(
        window_, len_, static_cast<std::size_t>(scan_ - base_),
        line_start_ >= base_ ? std::optional<std::size_t>(line_start_ - base_) : std::nullopt);
    Runs runs;
    Batch batch;
    bool line_by_line = false;
    for (;;) {
      switch (line_by_line ? scan_line_by_line(pass, runs, batch) : search_window(pass, runs)) {
        case Step::window_done:
          return finish_window(pass);
        case Step::failed:
          return leave_;
        case Step::switch_mode:
          line_by_line = !line_by_line;
          continue;
        case Step::found_then_switch:
          line_by_line = true;
          runs.misses = 0;
          break;
        case Step::found:
          break;
      }
      if (!emit_line(pass)) return leave_;
    }
  }

  // No further hit in the window: what is queued goes out, and the members
  // learn where the pass got to.
  Flow finish_window(Pass& pass) {
    pass.flush(out_);
    scan_ = base_ + static_cast<std::uint64_t>(pass.scan - pass.data);
    if (pass.line != nullptr)
      line_start_ = base_ + static_cast<std::uint64_t>(pass.line - pass.data);
    return out_.failed() ? Flow::write_error : Flow::refill;
  }

  // The fast mode: the next occurrence anywhere in the rest of the window,
  // and the line around it.
  Step search_window(Pass& pass, Runs& runs) {
    pass.hit = searcher_.find(pass.scan, pass.end);
    if (pass.hit == nullptr) return Step::window_done;
    pass.line_end = nullptr;
    const char* const lf = find_last_byte(pass.scan, pass.hit, kLineFeed);
    // Does this line follow a rewritten one?
    runs.adjacent_hits = lf == nullptr && pass.line == pass.scan ? runs.adjacent_hits + 1 : 0;
    if (!locate_line(pass, lf)) return Step::failed;
    return runs.adjacent_hits >= kAdjacentHitsForLineByLine ? Step::found_then_switch : Step::found;
  }

  // The dense mode: the next line with a hit, from batches of scanned lines.
  // Hands back to the fast mode after a run of misses, or when no complete
  // line is left in the window.
  Step scan_line_by_line(Pass& pass, Runs& runs, Batch& batch) {
    for (;;) {
      if (runs.next_line == runs.last_line) {
        runs.next_line = 0;
        if (const LineScan* const prescanned = ring_.prescanned(pass.scan)) {
          runs.lines = prescanned;
          runs.last_line = static_cast<std::size_t>(ring_.prescan_end() - prescanned);
        } else {
          runs.lines = batch;
          runs.last_line = searcher_.scan_lines(pass.scan, pass.end, batch, kBatch);
          if (runs.last_line == 0) return Step::switch_mode;
        }
      }
      const LineScan found = runs.lines[runs.next_line++];
      if (found.hit != nullptr) {
        runs.misses = 0;
        pass.hit = found.hit;
        pass.line_end = found.line_end;
        return Step::found;
      }
      pass.line = pass.scan = found.line_end;
      if (++runs.misses == kMissesToLeaveLineByLine) {
        // The rest of the batch is dropped: the fast mode goes on from `scan`.
        runs.misses = 0;
        runs.next_line = runs.last_line = 0;
        runs.adjacent_hits = 0;
        return Step::switch_mode;
      }
    }
  }

  // Sets pass.line to the start of the line that holds pass.hit: just after
  // `lf`, the last line feed before the hit, or the line start already known.
  // A line that began before the window is first written from where its
  // start is kept (the source or the spill). False, with leave_ set, when
  // that fails.
  bool locate_line(Pass& pass, const char* lf) {
    if (lf != nullptr) pass.line = lf + 1;
    if (pass.line != nullptr) return true;
    pass.flush(out_);
    leave_ = copy_dropped_start();
    if (leave_ != Flow::next) return false;
    pass.line = pass.data;
    return true;
  }

  // Writes the line around pass.hit: its start, the replacement, its rest.
  // True when the pass goes on; false with leave_ set to what the run does
  // next (a write error, or a fresh window after a line that ran past this
  // one). A bool and a member, not an optional<Flow>: the optional was built
  // on the stack for every line (8 instructions a line, measured).
  bool emit_line(Pass& pass) {
    const std::size_t size = searcher_.size();
    const char* const hit = pass.hit;
    pass.append(out_, pass.line, hit);
    if (patch_in_place_) {
      assert(strategy_ != Strategy::mapped);
      // The window is ours: the replacement overwrites the occurrence, and a
      // run of rewritten lines leaves the window in one copy, not two a line.
      copy_short(pass.data + (hit - pass.data), replace_.data(), size);
      pass.append(out_, hit, hit + size);
    } else {
      pass.flush(out_);
      if (replace_.size() <= sizeof padded_replace_) {
        out_.append_padded(padded_replace_, replace_.size());
      } else {
        out_.append_short(replace_);
      }
      // The line's rest starts the next span: no empty copy for the
      // occurrence skipped.
      pass.span_begin = pass.span_end = hit + size;
    }
    ++counters_.lines_written;
    const char* const rest = hit + size;
    const char* line_end = pass.line_end;
    if (line_end == nullptr) {
      line_end = rest;
      if (!needle_ends_line_) {
        const char* const lf = find_byte(rest, pass.end, kLineFeed);
        if (lf == nullptr) {
          pass.append(out_, rest, pass.end);
          pass.flush(out_);
          leave_ = copy_to_line_end();
          return false;
        }
        line_end = lf + 1;
      }
    }
    pass.append(out_, rest, line_end);
    if constexpr (kViews) note_line_written(pass.span_begin, pass.span_end);
    pass.line = pass.scan = line_end;
    if (!out_.failed()) return true;
    leave_ = Flow::write_error;
    return false;
  }

  // Copies the start of the line being rewritten, input bytes [line_start_,
  // base_) that have left the window, from the source again or from the spill.
  Flow copy_dropped_start() {
    assert(line_start_ < base_);
    for (std::uint64_t from = line_start_; from < base_ && !out_.failed();) {
      const std::size_t size =
          static_cast<std::size_t>(std::min<std::uint64_t>(base_ - from, scratch_.size()));
      if (strategy_ != Strategy::stream) {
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
    assert(strategy_ == Strategy::stream && open_spill_ != nullptr);
    if (!spill_) {
      spill_ = (*open_spill_)();
      if (!spill_) return Flow::out_of_memory;
    }
    if (from == line_start_) spill_->clear();  // a new line: what it held is stale
    if (!spill_->write_at(from - line_start_, window_ + (from - base_),
                          static_cast<std::size_t>(to - from))) {
      return Flow::out_of_memory;
    }
    return Flow::next;
  }

  // After a hit whose line runs past the window: stream the rest of that line
  // through, block by block, holding none of it. Returns `next` with a new
  // window that starts at the next line.
  Flow copy_to_line_end() {
    for (;;) {
      if (out_.failed()) return Flow::write_error;
      const std::uint64_t end = base_ + len_;
      line_start_ = scan_ = end;
      source_.release_before(end);
      if (const Flow flow = read_after(end); flow != Flow::next) return flow;
      const char* const data = window_;
      if (const char* lf = find_byte(data, data + len_, kLineFeed)) {
        const std::size_t line_end = static_cast<std::size_t>(lf + 1 - data);
        out_.append(data, line_end);
        if constexpr (kViews) note_line_written(data + line_end, data + line_end);
        line_start_ = scan_ = base_ + line_end;
        return out_.failed() ? Flow::write_error : Flow::next;
      }
      out_.append(data, len_);
    }
  }

  // The window holds no further occurrence: keep what a later occurrence may
  // still need (the incomplete last line, or just its tail) and read more.
  Flow refill() {
    const char* const data = window_;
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
    if (strategy_ == Strategy::stream && keep_from > line_start_) {
      if (const Flow flow = spill(std::max(line_start_, base_), keep_from); flow != Flow::next) {
        return flow;
      }
    }
    return read_after(keep_from);
  }

  // Reads the next block after the window, keeping its bytes from input
  // offset `keep_from` on in front of it: from the next view, the next
  // block read ahead, or a read here. `next` with the new window, else the
  // end, a read error or out of memory.
  Flow read_after(std::uint64_t keep_from) {
    const std::size_t kept = static_cast<std::size_t>(base_ + len_ - keep_from);
    if (kViews && strategy_ == Strategy::mapped) {
      if (const std::optional<Flow> flow = view_next(keep_from, kept)) return *flow;
      // No view to be had (the address space is full): read from here on.
      strategy_ = Strategy::reading;
      if (observer_ != nullptr) observer_->fell_back(Fallback::no_view);
    }
    const Flow flow =
        ring_.has_block() ? take_read_ahead(keep_from, kept) : read_in_line(keep_from, kept);
    if (flow == Flow::next) ring_.read_ahead_if_dense(counters_);
    return flow;
  }

  // The view from `keep_from` on: the bytes kept are in it too, so nothing
  // is copied. None when no view can be had.
  std::optional<Flow> view_next(std::uint64_t keep_from, std::size_t kept) {
    const char* data = nullptr;
    const std::ptrdiff_t got = source_.view(keep_from, kept, data);
    if (got == ByteSource::kNoView) return std::nullopt;
    if (got < 0) return Flow::read_error;
    if (static_cast<std::size_t>(got) <= kept) return Flow::end;
    // Written over only where patch_in_place_, which a view never is.
    window_ = const_cast<char*>(data);
    base_ = keep_from;
    len_ = static_cast<std::size_t>(got);
    return Flow::next;
  }

  // The next block read ahead, with the `kept` bytes copied in front of it.
  Flow take_read_ahead(std::uint64_t keep_from, std::size_t kept) {
    const std::ptrdiff_t got = ring_.take(source_, window_ + (keep_from - base_), kept, window_);
    if (got < 0) return Flow::read_error;
    if (got == 0) return Flow::end;
    base_ = keep_from;
    len_ = kept + static_cast<std::size_t>(got);
    return Flow::next;
  }

  // A read here, after the `kept` bytes moved to the buffer's front.
  Flow read_in_line(std::uint64_t keep_from, std::size_t kept) {
    ring_.read_in_line();
    ByteBuffer& buffer = ring_.current();
    std::memmove(buffer.data(), window_ + (keep_from - base_), kept);
    window_ = buffer.data();
    base_ = keep_from;
    len_ = kept;
    // Only a source that cannot be re-read makes the window grow: it holds
    // a line up to keep_limit_ until the line's first occurrence shows up.
    if (buffer.size() - len_ < min_read_) {
      if (!buffer.resize(std::max(buffer.size() * 2, len_ + block_size_), len_)) {
        return Flow::out_of_memory;
      }
      window_ = buffer.data();
    }
    const std::ptrdiff_t got = source_.read(window_ + len_, buffer.size() - len_);
    if (got < 0) return Flow::read_error;
    if (got == 0) return Flow::end;
    len_ += static_cast<std::size_t>(got);
    return Flow::next;
  }

  // The field comments' promises that cost a compare each: broken, they
  // stop the run where they break rather than show as wrong output later.
  void check_invariants() const {
    assert(line_start_ <= scan_);
    assert(base_ <= scan_ && scan_ <= base_ + len_);
    assert(strategy_ == Strategy::mapped ||
           (window_ >= ring_.current().data() &&
            window_ + len_ <= ring_.current().data() + ring_.current().size()));
  }

  Input& source_;
  OutputBuffer& out_;
  RunCounters& counters_;
  // A copy of the run's searcher: a member, so the hot loop's calls need no
  // load through a reference the output's copies might alias.
  const Searcher searcher_;
  const std::string_view replace_;
  // Its first 16 bytes, zero-padded: a short one is copied as one store.
  char padded_replace_[16] = {};
  const bool needle_ends_line_;  // an occurrence ends its line: no line feed to look for
  // The replacement is as long as the needle, and the window is ours (never
  // in a mapped run, even after it falls back to reading: a rare case, and
  // only slower).
  const bool patch_in_place_;
  // Mapped turns into reading when a view cannot be had.
  Strategy strategy_;
  const std::size_t block_size_;
  // The most of one line the window holds; the rest of it is read again
  // from the source, or from the spill, on a hit.
  const std::size_t keep_limit_;
  // A read asks for at least this much: below it, the window grows.
  const std::size_t min_read_;
  const std::function<std::unique_ptr<SpillStore>()>* const open_spill_;
  RunObserver* const observer_;  // told when views give out
  // The window's buffers: the window's own, and reading ahead the blocks
  // read and prescanned on the I/O thread.
  ReadAheadRing ring_;
  // The window's first byte: inside ring_.current(), or mapped, in the last view.
  char* window_;
  ByteBuffer& scratch_;                // for copying a long line's start back
  std::unique_ptr<SpillStore> spill_;  // opened at the first line that needs it
  // The window's first byte as an input offset.
  std::uint64_t base_ = 0;
  // Bytes in the window: base_ + len_ is how far the source has been read.
  std::size_t len_ = 0;
  // Where the line being scanned begins. At or after base_ while the line
  // is in the window; before it once the line grew too long to hold, when
  // only its last needle-size − 1 bytes are kept and its start is read again
  // (or, from a stream, taken from the spill, which then holds exactly
  // [line_start_, base_)).
  std::uint64_t line_start_ = 0;
  // Why a pass ended early: a mode said Step::failed, or emit_line false.
  Flow leave_ = Flow::next;
  // Where the search goes on. [line_start_, scan_) holds neither an
  // occurrence nor a line feed, so each byte is searched once for the needle
  // and at most once for a line feed.
  std::uint64_t scan_ = 0;

  // A line just written, seen through views: where it ends in the output
  // (as OutputBuffer::appended() counts) and in the input, its rest
  // [rest, rest_end) maybe still queued in the window.
  void note_line_written(const char* rest, const char* rest_end) {
    written_.rest = rest;
    written_.rest_size = static_cast<std::size_t>(rest_end - rest);
    out_.line_ends_at(out_.appended() + written_.rest_size);
    written_.last_input_end = base_ + static_cast<std::uint64_t>(rest_end - window_);
    // Stored before the next access to a view, which may fault and leave
    // through the signal handler.
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  // The window's bytes from input offset `from` on, if it lies in it.
  std::string_view unwritten_from(std::uint64_t from) const {
    if (strategy_ != Strategy::mapped || from < base_ || from > base_ + len_) return {};
    return {window_ + (from - base_), static_cast<std::size_t>(base_ + len_ - from)};
  }
  // Seen through views: the last lines written (see keep_whole_lines).
  LinesWritten written_;
};

// The part of a view that a pass scanned before a fault, as a source of its
// own: the lines in it are whole and were in the file when scanned.
class ViewSlice final : public ByteSource {
 public:
  ViewSlice(ByteSource& mapped, std::string_view bytes) : mapped_(mapped), bytes_(bytes) {}
  std::ptrdiff_t read(char*, std::size_t) override { return -1; }  // always viewed
  bool can_reread() const override { return true; }
  std::uint64_t size() const override { return bytes_.size(); }
  bool read_at(std::uint64_t offset, char* dst, std::size_t size) override {
    if (offset > bytes_.size() || size > bytes_.size() - offset) return false;
    std::memcpy(dst, bytes_.data() + static_cast<std::size_t>(offset), size);
    return true;
  }
  std::ptrdiff_t read_some_at(std::uint64_t offset, char* dst, std::size_t capacity) override {
    if (offset >= bytes_.size()) return 0;
    // offset < bytes_.size(): it fits in a size_t, on 32-bit builds too.
    const std::size_t at = static_cast<std::size_t>(offset);
    const std::size_t size = std::min(capacity, bytes_.size() - at);
    std::memcpy(dst, bytes_.data() + at, size);
    return static_cast<std::ptrdiff_t>(size);
  }
  bool can_view() const override { return true; }
  std::ptrdiff_t view(std::uint64_t offset, std::size_t, const char*& data) override {
    if (offset >= bytes_.size()) return 0;
    const std::size_t at = static_cast<std::size_t>(offset);
    data = bytes_.data() + at;
    return static_cast<std::ptrdiff_t>(bytes_.size() - at);
  }
  bool guard_views(void (*body)(void*), void* context) override {
    return mapped_.guard_views(body, context);
  }

 private:
  ByteSource& mapped_;
  std::string_view bytes_;
};

// How far `bytes` holds whole lines before the first byte that faults:
// up to and including the last line feed found.
std::size_t whole_lines_in(ByteSource& mapped, std::string_view bytes) {
  struct Scan {
    std::string_view bytes;
    std::size_t whole = 0;
  } scan{bytes};
  (void)mapped.guard_views(
      [](void* context) {
        auto& self = *static_cast<Scan*>(context);
        const char* const end = self.bytes.data() + self.bytes.size();
        for (const char* at = self.bytes.data() + self.whole;;) {
          const char* const lf = find_byte(at, end, kLineFeed);
          if (lf == nullptr) return;
          self.whole = static_cast<std::size_t>(lf + 1 - self.bytes.data());
          std::atomic_signal_fence(std::memory_order_seq_cst);
          at = lf + 1;
        }
      },
      &scan);
  return scan.whole;
}

Flow rewrite_mapped(Input& source, OutputBuffer& out, std::string_view replace,
                    const LineRewriterConfig& config, LineBuffers& buffers,
                    bool after_fault = false) {
  LineRewriter<true> rewriter(source, out, replace, config, buffers);
  // A view's bytes vanish when the file is cut short under it: the run then
  // ends as a read error, with every line completed before the fault written.
  struct Guarded {
    LineRewriter<true>& rewriter;
    Flow flow = Flow::read_error;
  } guarded{rewriter};
  if (source.raw().guard_views(
          [](void* context) {
            auto& self = *static_cast<Guarded*>(context);
            self.flow = self.rewriter.run();
          },
          &guarded)) {
    return guarded.flow;
  }
  const std::string_view unwritten = rewriter.keep_whole_lines();
  if (after_fault || unwritten.empty()) return Flow::read_error;
  // The lines the pass had scanned past (a batch of them, looked at ahead)
  // are rewritten from what is left of the view, up to the last whole line
  // before the bytes that vanished.
  ViewSlice rest(source.raw(), unwritten.substr(0, whole_lines_in(source.raw(), unwritten)));
  if (rest.size() == 0) return Flow::read_error;
  RunCounters counters;
  Input rest_input(rest, counters, nullptr);
  (void)rewrite_mapped(rest_input, out, replace, config, buffers, true);
  source.counters().lines_written += counters.lines_written;
  return Flow::read_error;
}

}  // namespace

Flow rewrite_searching(Input& source, OutputBuffer& out, std::string_view replace,
                       const LineRewriterConfig& config, LineBuffers& buffers) {
  if (config.strategy == Strategy::mapped) {
    return rewrite_mapped(source, out, replace, config, buffers);
  }
  LineRewriter<false> rewriter(source, out, replace, config, buffers);
  return rewriter.run();
}

}  // namespace relinx
