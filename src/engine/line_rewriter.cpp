// SPDX-License-Identifier: MIT
// The general case of the engine: a non-empty needle with no line feed
// before its last byte, scanned over a window type (read_windows.hpp for a
// source that is read, viewed_windows.hpp for one seen through views).
// This file's jobs, in order: the scan core (LineRewriter), whose two modes
// share one window: a search of the whole rest of the window that finds the
// line around each hit, and, where hits are dense, a scan line by line that
// finds each line's end and hit in one pass. Each mode is its own function
// and says what it found, or that the other mode should take over; one
// function writes a rewritten line, and one carries a line through that
// runs past the window. Then the run over views, guarded, with its one
// retry of the lines scanned ahead after a fault; and the entry that picks
// the window type from the strategy.
#include "engine/line_rewriter.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <optional>

#include "bytes.hpp"
#include "engine/read_windows.hpp"
#include "engine/viewed_windows.hpp"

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
  // batch) are not yet used.
  const LineScan* lines = nullptr;
  std::size_t next_line = 0;
  std::size_t last_line = 0;
};

// The scan and its cursor over `Windows` (ReadWindows or ViewedWindows),
// which hold the window and fill it: the window windows_.data()[0, size)
// holds the input's bytes [base, base + size), offsets absolute (from the
// start of the input) so that they survive refills.
//
// Compiled once for each window type, each held by value with its methods
// inline: each copy has one caller and is inlined whole into it. With one
// copy called from both, the compiler kept the window's pass out of line
// and every line rewritten took 3-5% more instructions (callgrind).
template <class Windows>
class LineRewriter {
 public:
  LineRewriter(Input& source, OutputBuffer& out, std::string_view replace,
               const LineRewriterConfig& config, LineBuffers& buffers)
      : out_(out),
        counters_(source.counters()),
        searcher_(*config.searcher),
        replace_(replace),
        needle_ends_line_(searcher_.needle().back() == kLineFeed),
        patch_in_place_(replace.size() == searcher_.size() && !Windows::kViewed),
        keep_limit_(config.keep_limit),
        windows_(source, config, buffers) {
    std::memcpy(padded_replace_, replace.data(), std::min(replace.size(), sizeof padded_replace_));
    assert(config.strategy == Strategy::stream ||
           keep_limit_ < std::max<std::size_t>(config.block_size, 1));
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

  // After a fault in a view ended run(): see ViewedWindows::keep_whole_lines.
  std::string_view keep_whole_lines() { return windows_.keep_whole_lines(out_, line_start_); }

 private:
  // Writes every line of the window that holds an occurrence, from scan_ on,
  // switching between the two modes. Returns `refill` when the window holds
  // no further occurrence.
  Flow rewrite_window() {
    check_invariants();
    const std::uint64_t base = windows_.base();
    Pass pass(windows_.data(), windows_.size(), static_cast<std::size_t>(scan_ - base),
              line_start_ >= base ? std::optional<std::size_t>(line_start_ - base) : std::nullopt);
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
    const std::uint64_t base = windows_.base();
    scan_ = base + static_cast<std::uint64_t>(pass.scan - pass.data);
    if (pass.line != nullptr)
      line_start_ = base + static_cast<std::uint64_t>(pass.line - pass.data);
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
        runs.lines = batch;
        runs.last_line = searcher_.scan_lines(pass.scan, pass.end, batch, kBatch);
        if (runs.last_line == 0) return Step::switch_mode;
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
    leave_ = windows_.copy_dropped_start(line_start_, out_);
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
    windows_.line_written(out_, pass.span_begin, pass.span_end);
    pass.line = pass.scan = line_end;
    if (!out_.failed()) return true;
    leave_ = Flow::write_error;
    return false;
  }

  // After a hit whose line runs past the window: stream the rest of that line
  // through, block by block, holding none of it. Returns `next` with a new
  // window that starts at the next line.
  Flow copy_to_line_end() {
    for (;;) {
      if (out_.failed()) return Flow::write_error;
      const std::uint64_t end = windows_.base() + windows_.size();
      line_start_ = scan_ = end;
      windows_.release_before(end);
      if (const Flow flow = windows_.read_after(end); flow != Flow::next) return flow;
      const char* const data = windows_.data();
      const std::size_t size = windows_.size();
      if (const char* lf = find_byte(data, data + size, kLineFeed)) {
        const std::size_t line_end = static_cast<std::size_t>(lf + 1 - data);
        out_.append(data, line_end);
        windows_.line_written(out_, data + line_end, data + line_end);
        line_start_ = scan_ = windows_.base() + line_end;
        return out_.failed() ? Flow::write_error : Flow::next;
      }
      out_.append(data, size);
    }
  }

  // The window holds no further occurrence: keep what a later occurrence may
  // still need (the incomplete last line, or just its tail) and read more.
  Flow refill() {
    const char* const data = windows_.data();
    const std::uint64_t base = windows_.base();
    const std::size_t len = windows_.size();
    if (const char* lf = find_last_byte(data + (scan_ - base), data + len, kLineFeed)) {
      line_start_ = base + static_cast<std::uint64_t>(lf + 1 - data);
    }
    windows_.release_before(line_start_);
    const std::uint64_t end = base + len;
    // An occurrence that ends in the next read starts at most needle-size − 1 bytes back.
    const std::uint64_t tail = end - std::min<std::uint64_t>(len, searcher_.size() - 1);
    scan_ = std::max(line_start_, tail);
    const bool keep_line = line_start_ >= base && end - line_start_ <= keep_limit_;
    const std::uint64_t keep_from = keep_line ? line_start_ : scan_;
    if (const Flow flow = windows_.keep_leaving_start(line_start_, keep_from); flow != Flow::next) {
      return flow;
    }
    return windows_.read_after(keep_from);
  }

  // The field comments' promises that cost a compare each: broken, they
  // stop the run where they break rather than show as wrong output later.
  void check_invariants() const {
    assert(line_start_ <= scan_);
    assert(windows_.base() <= scan_ && scan_ <= windows_.base() + windows_.size());
    assert(windows_.window_in_buffer());
  }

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
  // seen through views, even after they give out and the rest is read: a
  // rare case, and only slower).
  const bool patch_in_place_;
  // The most of one line the window holds; the rest of it is read again
  // from the source, or from the spill, on a hit.
  const std::size_t keep_limit_;
  // The window and how it is filled.
  Windows windows_;
  // Where the line being scanned begins. At or after the window's base
  // while the line is in the window; before it once the line grew too long
  // to hold, when only its last needle-size − 1 bytes are kept and its start
  // is read again (or, from a stream, taken from the spill, which then holds
  // exactly [line_start_, base)).
  std::uint64_t line_start_ = 0;
  // Why a pass ended early: a mode said Step::failed, or emit_line false.
  Flow leave_ = Flow::next;
  // Where the search goes on. [line_start_, scan_) holds neither an
  // occurrence nor a line feed, so each byte is searched once for the needle
  // and at most once for a line feed.
  std::uint64_t scan_ = 0;
};

// A source seen through views, its run guarded: a view's bytes vanish when
// the file is cut short under it, and the run then ends as a read error,
// with every line completed before the fault written.
Flow rewrite_mapped(Input& source, OutputBuffer& out, std::string_view replace,
                    const LineRewriterConfig& config, LineBuffers& buffers,
                    bool after_fault = false) {
  LineRewriter<ViewedWindows> rewriter(source, out, replace, config, buffers);
  struct Guarded {
    LineRewriter<ViewedWindows>& rewriter;
    Flow flow = Flow::read_error;
  } guarded{rewriter};
  if (source.views()->guard_views(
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
  SourceViews& views = *source.views();
  ViewSlice rest(views, unwritten.substr(0, whole_lines_in(views, unwritten)));
  if (rest.size() == 0) return Flow::read_error;
  RunCounters counters;
  Input rest_input(rest, counters, nullptr);
  (void)rewrite_mapped(rest_input, out, replace, config, buffers, true);
  source.join_part(0, counters.lines_written);
  return Flow::read_error;
}

}  // namespace

Flow rewrite_searching(Input& source, OutputBuffer& out, std::string_view replace,
                       const LineRewriterConfig& config, LineBuffers& buffers) {
  if (config.strategy == Strategy::mapped) {
    return rewrite_mapped(source, out, replace, config, buffers);
  }
  LineRewriter<ReadWindows> rewriter(source, out, replace, config, buffers);
  return rewriter.run();
}

}  // namespace relinx
