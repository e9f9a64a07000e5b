// SPDX-License-Identifier: MIT
#pragma once

// The windows of a source seen through views (a mapped file): each window
// is the next view, where the bytes lie, so nothing is copied in; where no
// view can be had the rest is read, through the one ReadWindows kept for
// that. A view's bytes can vanish under the run (the file cut short), so
// these windows also keep the record of the last line written, from which
// the output keeps exactly the lines written whole after a fault, and the
// slice of a view that a pass had scanned ahead of its output, rewritten
// as a source of its own. Header-only and held by value, as ReadWindows.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "byte_io.hpp"
#include "bytes.hpp"
#include "engine/engine.hpp"
#include "engine/line_rewriter.hpp"
#include "engine/output_buffer.hpp"
#include "engine/plan.hpp"
#include "engine/read_windows.hpp"
#include "search/searcher.hpp"

namespace relinx {

class ViewedWindows {
 public:
  // A view is the source's, not ours to write over.
  static constexpr bool kViewed = true;

  ViewedWindows(Input& source, const LineRewriterConfig& config, LineBuffers& buffers)
      : source_(source),
        observer_(config.observer),
        fallback_(source, config, buffers),
        window_(fallback_.data()) {
    assert(source.views() != nullptr);
  }
  ViewedWindows(const ViewedWindows&) = delete;
  ViewedWindows& operator=(const ViewedWindows&) = delete;

  char* data() const { return window_; }
  std::uint64_t base() const { return base_; }
  std::size_t size() const { return len_; }

  // The next window, keeping its bytes from input offset `keep_from` on:
  // the view from there (the bytes kept are in it too), or where none can
  // be had (the address space is full), a read after them from then on.
  Flow read_after(std::uint64_t keep_from) {
    if (viewing_) {
      if (const std::optional<Flow> flow = view_next(keep_from)) return *flow;
      viewing_ = false;
      if (observer_ != nullptr) observer_->fell_back(Fallback::no_view);
      fallback_.continue_from(window_, base_, len_);
    }
    const Flow flow = fallback_.read_after(keep_from);
    window_ = fallback_.data();
    base_ = fallback_.base();
    len_ = fallback_.size();
    return flow;
  }

  // A long line's start is read again from the source, views or not.
  Flow copy_dropped_start(std::uint64_t line_start, OutputBuffer& out) {
    return fallback_.copy_line_start(line_start, base_, out);
  }
  // A source seen through views can be read again: nothing to spill.
  Flow keep_leaving_start(std::uint64_t, std::uint64_t) { return Flow::next; }
  void release_before(std::uint64_t offset) { source_.release_before(offset); }
  // A line just written: where it ends in the output (as
  // OutputBuffer::appended() counts; told to `out`, which keeps it for the
  // run) and in the input, its rest [rest, rest_end) maybe still queued in
  // the window.
  void line_written(OutputBuffer& out, const char* rest, const char* rest_end) {
    rest_ = rest;
    rest_size_ = static_cast<std::size_t>(rest_end - rest);
    out.line_ends_at(out.appended() + rest_size_);
    last_input_end_ = base_ + static_cast<std::uint64_t>(rest_end - window_);
    // Stored before the next access to a view, which may fault and leave
    // through the signal handler.
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }

  // After a fault in a view ended the pass: `out` keeps every line written
  // whole and nothing of the line after them. The last line's rest may
  // still be queued in the window; it is copied now, under a guard of its
  // own, or where its bytes are gone too, that line is dropped. Returns the
  // bytes of the view after the lines written (from `line_start`, the
  // line being scanned, at the earliest), which the pass may have scanned
  // but not yet written (a batch of lines scanned ahead), where they can be
  // told; empty where they cannot.
  std::string_view keep_whole_lines(OutputBuffer& out, std::uint64_t line_start) {
    const std::uint64_t last_end = out.last_line_end();
    if (out.appended() >= last_end) {
      out.keep_up_to(last_end);
      return unwritten_from(std::max(last_input_end_, line_start));
    }
    const std::uint64_t queued_from = last_end - rest_size_;
    if (out.appended() != queued_from) {
      // The copy that faulted was of the last line's rest, part way.
      out.keep_up_to(out.before_last_line_end());
      return {};
    }
    struct Rest {
      OutputBuffer& out;
      const char* data;
      std::size_t size;
    } rest{out, rest_, rest_size_};
    const bool copied = source_.views()->guard_views(
        [](void* context) {
          auto& self = *static_cast<Rest*>(context);
          self.out.append(self.data, self.size);
        },
        &rest);
    if (!copied) {
      out.keep_up_to(out.before_last_line_end());
      return {};
    }
    return unwritten_from(last_input_end_);
  }

  // The window is the last view, or lies in the buffer it was read into.
  bool window_in_buffer() const { return viewing_ || fallback_.window_in_buffer(); }

 private:
  // The view from `keep_from` on: the bytes kept are in it too, so nothing
  // is copied. None when no view can be had.
  std::optional<Flow> view_next(std::uint64_t keep_from) {
    const std::size_t kept = static_cast<std::size_t>(base_ + len_ - keep_from);
    const char* data = nullptr;
    const std::ptrdiff_t got = source_.view(keep_from, kept, data);
    if (got == SourceViews::kNoView) return std::nullopt;
    if (got < 0) return Flow::read_error;
    if (static_cast<std::size_t>(got) <= kept) return Flow::end;
    // Never written over: kViewed.
    window_ = const_cast<char*>(data);
    base_ = keep_from;
    len_ = static_cast<std::size_t>(got);
    return Flow::next;
  }

  // The window's bytes from input offset `from` on, if it lies in it.
  std::string_view unwritten_from(std::uint64_t from) const {
    if (!viewing_ || from < base_ || from > base_ + len_) return {};
    return {window_ + (from - base_), static_cast<std::size_t>(base_ + len_ - from)};
  }

  Input& source_;
  RunObserver* const observer_;  // told when views give out
  // Views until one cannot be had; then reads, through fallback_.
  bool viewing_ = true;
  ReadWindows fallback_;
  // The window data()[0, size()) holds the input's bytes [base(), base() +
  // size()): the last view, or after the views gave out fallback_'s window.
  char* window_;
  std::uint64_t base_ = 0;
  std::size_t len_ = 0;
  // The last line written in this pass: where it ends in the input, and its
  // rest, [rest_, rest_ + rest_size_) of the window, queued and not yet
  // appended while the output holds less than its end there.
  std::uint64_t last_input_end_ = 0;
  const char* rest_ = nullptr;
  std::size_t rest_size_ = 0;
};

// The part of a view that a pass scanned before a fault, as a source of its
// own: the lines in it are whole and were in the file when scanned.
class ViewSlice final : public ByteSource, public SourceViews {
 public:
  ViewSlice(SourceViews& mapped, std::string_view bytes) : mapped_(mapped), bytes_(bytes) {}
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
  // Never written through: a view is the source's.
  SourceViews* views() const override { return const_cast<ViewSlice*>(this); }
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
  SourceViews& mapped_;
  std::string_view bytes_;
};

// How far `bytes` holds whole lines before the first byte that faults:
// up to and including the last line feed found.
inline std::size_t whole_lines_in(SourceViews& mapped, std::string_view bytes) {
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

}  // namespace relinx
