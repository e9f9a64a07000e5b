// SPDX-License-Identifier: MIT
#pragma once

// The windows of a source that is read, into the engine's buffer; the
// start of a line too long to hold read again through the scratch buffer,
// or for a stream taken back from its spill. The line rewriter's scan runs over these (or over
// views, see viewed_windows.hpp). Header-only and held by value: the scan calls it every window and
// every long line, and those calls must inline.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "byte_buffer.hpp"
#include "byte_io.hpp"
#include "engine/engine.hpp"
#include "engine/line_rewriter.hpp"
#include "engine/output_buffer.hpp"
#include "search/searcher.hpp"

namespace relinx {

// The window data()[0, size()) holds the input's bytes [base(), base() +
// size()). Offsets are absolute (from the start of the input) so that they
// survive refills.
class ReadWindows {
 public:
  // A read window's bytes are ours: a replacement as long as the needle may
  // be written over it.
  static constexpr bool kViewed = false;

  ReadWindows(Input& source, const LineRewriterConfig& config, LineBuffers& buffers)
      : source_(source),
        streams_(config.strategy == Strategy::stream),
        block_size_(std::max<std::size_t>(config.block_size, 1)),
        min_read_(std::max<std::size_t>(block_size_ / 2, 1)),
        open_spill_(config.open_spill),
        buffer_(buffers.window),
        window_(buffers.window.data()),
        scratch_(buffers.scratch) {
    assert(scratch_.size() >= 1);
  }
  ReadWindows(const ReadWindows&) = delete;
  ReadWindows& operator=(const ReadWindows&) = delete;

  char* data() const { return window_; }
  std::uint64_t base() const { return base_; }
  std::size_t size() const { return len_; }

  // Reads the next block after the window, keeping its bytes from input
  // offset `keep_from` on in front of it, moved to the buffer's front.
  // `next` with the new window, else the end, a read error or out of memory.
  //
  // Out of line, as the paths of a long line: called once a window, and
  // inlined into the scan they left it fewer registers, so that every line
  // rewritten took an instruction more (a spilled compare: callgrind,
  // 8 MiB, every line rewritten, 35.20 against 35.13 M instructions).
  [[gnu::noinline]] Flow read_after(std::uint64_t keep_from) {
    const std::size_t kept = static_cast<std::size_t>(base_ + len_ - keep_from);
    ByteBuffer& buffer = buffer_;
    std::memmove(buffer.data(), window_ + (keep_from - base_), kept);
    window_ = buffer.data();
    base_ = keep_from;
    len_ = kept;
    // Only a source that cannot be re-read makes the window grow: it holds
    // a line up to the keep limit until the line's first occurrence shows up.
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

  // Goes on from a window that is not one of ours (the last view, when no
  // further view can be had): the next read_after() keeps its bytes.
  void continue_from(const char* window, std::uint64_t base, std::size_t size) {
    // Only read from, by read_here()'s copy, never written.
    window_ = const_cast<char*>(window);
    base_ = base;
    len_ = size;
  }

  // Copies the start of the line being rewritten, input bytes [line_start,
  // base()) that have left the window, to `out`: from the source again, or
  // from the spill.
  Flow copy_dropped_start(std::uint64_t line_start, OutputBuffer& out) {
    return copy_line_start(line_start, base_, out);
  }
  // The same for the bytes [line_start, end) of a line that starts there.
  // Out of line, as read_after() and spill(): see read_after().
  [[gnu::noinline]] Flow copy_line_start(std::uint64_t line_start, std::uint64_t end,
                                         OutputBuffer& out) {
    assert(line_start < end);
    for (std::uint64_t from = line_start; from < end && !out.failed();) {
      const std::size_t size =
          static_cast<std::size_t>(std::min<std::uint64_t>(end - from, scratch_.size()));
      if (!streams_) {
        if (!source_.read_at(from, scratch_.data(), size)) return Flow::read_error;
      } else if (!spill_->read_at(from - line_start, scratch_.data(), size)) {
        return Flow::out_of_memory;
      }
      out.append(scratch_.data(), size);
      from += size;
    }
    return Flow::next;
  }

  // A refill is about to drop the window's bytes before `keep_from` of the
  // line that starts at `line_start`: a stream, which cannot read them
  // again, spills them first.
  Flow keep_leaving_start(std::uint64_t line_start, std::uint64_t keep_from) {
    if (!streams_ || keep_from <= line_start) return Flow::next;
    return spill(line_start, std::max(line_start, base_), keep_from);
  }

  void release_before(std::uint64_t offset) { source_.release_before(offset); }

  // A line written whose rest [rest, rest_end) is still queued: nothing to
  // note, a read window's bytes stay.
  void line_written(OutputBuffer&, const char*, const char*) {}

  // Whether the window lies in the buffer that holds it now.
  bool window_in_buffer() const {
    return window_ >= buffer_.data() && window_ + len_ <= buffer_.data() + buffer_.size();
  }

 private:
  // Stores window bytes [from, to) of the line that starts at `line_start`
  // before they leave the window: the spill then holds [line_start, to).
  [[gnu::noinline]] Flow spill(std::uint64_t line_start, std::uint64_t from, std::uint64_t to) {
    assert(streams_ && open_spill_ != nullptr);
    if (!spill_) {
      spill_ = (*open_spill_)();
      if (!spill_) return Flow::out_of_memory;
    }
    if (from == line_start) spill_->clear();  // a new line: what it held is stale
    if (!spill_->write_at(from - line_start, window_ + (from - base_),
                          static_cast<std::size_t>(to - from))) {
      return Flow::out_of_memory;
    }
    return Flow::next;
  }

  Input& source_;
  // Read once (a pipe): a long line's start is spilled, not read again.
  const bool streams_;
  const std::size_t block_size_;
  // A read asks for at least this much: below it, the window grows.
  const std::size_t min_read_;
  const std::function<std::unique_ptr<SpillStore>()>* const open_spill_;
  // The window's buffer; it grows only for a stream's long line.
  ByteBuffer& buffer_;
  // The window's first byte: inside buffer_ (or, just after
  // continue_from(), in the last view).
  char* window_;
  ByteBuffer& scratch_;                // for copying a long line's start back
  std::unique_ptr<SpillStore> spill_;  // opened at the first line that needs it
  // The window's first byte as an input offset.
  std::uint64_t base_ = 0;
  // Bytes in the window: base_ + len_ is how far the source has been read.
  std::size_t len_ = 0;
};

}  // namespace relinx
