// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "byte_io.hpp"
#include "bytes.hpp"
#include "engine/ordered_writer.hpp"

namespace relinx {

// Gathers small writes into one large buffer so the sink sees few, large
// writes, in line or behind, through the OrderedWriter. A copy, not writev() of the
// unchanged spans where they lie and the replacements: 256 MiB logs written
// to a file in the page cache, medians of 7, every line rewritten 103.9 ms
// copied against 203.3 by writev (4.5 million spans of about 60 bytes), 50%
// of lines 92.4 against 147.4; only 1 MiB lines, half of them rewritten, went
// faster by writev (43.9 against 56.1 ms), and those rows are not where the
// time goes. After the first failed
// write everything else is dropped and failed() stays true: nothing is
// written out of order after a hole, and the sink is never called again.
class OutputBuffer {
 public:
  // Gathers into `storage`, `capacity` (at least 1) bytes that it borrows.
  // With `behind` (writing to `sink` on a thread of its own, with buffers
  // of `capacity` bytes, `storage` its first), full buffers are written on
  // its thread while the next one fills.
  OutputBuffer(ByteSink& sink, char* storage, std::size_t capacity, OrderedWriter* behind = nullptr)
      : sink_(sink),
        behind_(behind),
        capacity_(capacity),
        begin_(storage),
        pos_(storage),
        end_(storage + capacity) {}

  // Called for every piece of every rewritten line: kept to a compare and a copy.
  void append(const char* data, std::size_t size) {
    if (size <= static_cast<std::size_t>(end_ - pos_)) {
      std::memcpy(pos_, data, size);
      pos_ += size;
      return;
    }
    append_large(data, size);
  }
  void append(std::string_view text) { append(text.data(), text.size()); }

  // The same for the few bytes of a replacement, copied inline.
  void append_short(std::string_view text) {
    if (text.size() <= static_cast<std::size_t>(end_ - pos_)) {
      copy_short(pos_, text.data(), text.size());
      pos_ += text.size();
      return;
    }
    append_large(text.data(), text.size());
  }

  // The same for a text of `size` <= 16 bytes held in 16: with room for all
  // 16 they are stored at once and the bytes past `size` written over by
  // the next append, so the copy takes no branch on the size.
  void append_padded(const char (&padded)[16], std::size_t size) {
    if (static_cast<std::size_t>(end_ - pos_) >= sizeof padded) {
      std::memcpy(pos_, padded, sizeof padded);
      pos_ += size;
      return;
    }
    append(padded, size);
  }

  // What is gathered and not yet sent.
  std::size_t gathered() const { return static_cast<std::size_t>(pos_ - begin_); }
  std::string_view gathered_bytes() const { return {begin_, gathered()}; }

  // Hands everything buffered to the sink and waits until it is written.
  // False once any write has failed.
  bool flush();
  // Whether a write has failed, as far as this thread knows: a failure on
  // the writing thread shows here at the next buffer handed over.
  bool failed() const { return failed_; }

  // Every byte appended so far, handed to the sink or gathered.
  std::uint64_t appended() const { return sent_ + gathered(); }

  // Drops what was appended from byte `end` on (counted as appended()
  // counts) and not yet handed to the sink; everything gathered when
  // `end` was handed over already. After a copy that faulted (a mapped
  // file cut short under it) what came before the copy is whole, the
  // copy's bytes are not: a copy only moves pos_ once it is done.
  void keep_up_to(std::uint64_t end) {
    pos_ = end >= sent_ ? std::min(pos_, begin_ + (end - sent_)) : begin_;
    // A line dropped is no longer written.
    last_line_end_ = std::min(last_line_end_, appended());
    before_last_line_end_ = std::min(before_last_line_end_, last_line_end_);
  }

  // Copies everything through the buffer, even runs of whole buffers that
  // would otherwise go to the sink straight from where they lie: the sink
  // then never reads memory that may vanish under it (a view).
  void copy_always() { direct_writes_ = false; }

  // Seen through views, the rewriter tells where each line it writes ends
  // (as appended() counts, the line's rest perhaps still to be appended).
  // The record is the run's, kept here across every pass over the source:
  // after a fault, keep_up_to(whole_lines_end()) keeps exactly the lines
  // written whole. And a buffer handed on in the middle of a copy goes only
  // up to the last line whose end was copied; the unfinished line's start
  // moves to the next buffer, so that a fault in the rest of the copy never
  // leaves the sink a cut line. Only a line longer than a buffer goes on
  // before its end is copied.
  void line_ends_at(std::uint64_t end) {
    assert(last_line_end_ <= appended() && appended() <= end);
    before_last_line_end_ = last_line_end_;
    last_line_end_ = end;
  }
  std::uint64_t last_line_end() const { return last_line_end_; }
  std::uint64_t before_last_line_end() const { return before_last_line_end_; }
  // Where the whole lines appended so far end: the last line's end once
  // its rest is appended, else the one before.
  std::uint64_t whole_lines_end() const {
    return last_line_end_ <= appended() ? last_line_end_ : before_last_line_end_;
  }

 private:
  void append_large(const char* data, std::size_t size);
  // Sends the filled part of the buffer on and starts an empty one.
  bool send();
  // The same in the middle of a copy: a line not yet whole stays, moved to
  // the front of the next buffer, unless it fills the buffer.
  bool send_whole_lines();

  ByteSink& sink_;
  OrderedWriter* const behind_;  // null: writes in line
  const std::size_t capacity_;
  // The buffer being filled (one of the writer's pool when it writes behind):
  // [begin_, pos_) filled, [pos_, end_) free.
  char* begin_;
  char* pos_;
  char* end_;
  // Bytes handed to the sink (or to the writing thread) so far.
  std::uint64_t sent_ = 0;
  bool failed_ = false;
  bool direct_writes_ = true;
  // Told by line_ends_at(): where the last two lines written end, counted as
  // appended() counts; before_last_line_end_ <= appended() always, and
  // last_line_end_ too once that line's rest is appended.
  std::uint64_t before_last_line_end_ = 0;
  std::uint64_t last_line_end_ = 0;
};

}  // namespace relinx
