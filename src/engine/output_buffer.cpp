// SPDX-License-Identifier: MIT
#include "engine/output_buffer.hpp"

namespace relinx {

bool OutputBuffer::send() {
  const std::size_t used = static_cast<std::size_t>(pos_ - begin_);
  if (!failed_ && used != 0) {
    sent_ += used;
    if (behind_ != nullptr) {
      begin_ = behind_->hand_over(begin_, used);
      end_ = begin_ + capacity_;
      failed_ = behind_->failed();
    } else if (!sink_.write(begin_, used)) {
      failed_ = true;
    }
  }
  pos_ = begin_;
  return !failed_;
}

bool OutputBuffer::send_whole_lines() {
  const std::size_t used = static_cast<std::size_t>(pos_ - begin_);
  const std::uint64_t whole = whole_lines_end();
  if (failed_ || whole <= sent_ || whole >= sent_ + used) return send();
  // [begin_, begin_ + handed) is whole lines; the rest, the start of a line
  // whose end is still to be copied, starts the next buffer.
  const std::size_t handed = static_cast<std::size_t>(whole - sent_);
  const char* const unfinished = begin_ + handed;
  const std::size_t carried = used - handed;
  pos_ = begin_ + handed;
  if (!send()) return false;
  // Written behind, the buffer just handed on is only read by the writing
  // thread, as here.
  std::memmove(pos_, unfinished, carried);
  pos_ += carried;
  return true;
}

bool OutputBuffer::flush() {
  send();
  if (behind_ != nullptr) {
    behind_->drain();
    failed_ = failed_ || behind_->failed();
  }
  return !failed_;
}

void OutputBuffer::append_large(const char* data, std::size_t size) {
  if (failed_) return;
  // Top the buffer up first so the sink still sees full-sized writes.
  std::size_t room = static_cast<std::size_t>(end_ - pos_);
  std::memcpy(pos_, data, room);
  pos_ = end_;
  data += room;
  size -= room;
  if (direct_writes_) {
    if (!send()) return;
  } else {
    // Bytes that may vanish under the copy: what goes on is whole lines.
    do {
      if (!send_whole_lines()) return;
      room = std::min(size, static_cast<std::size_t>(end_ - pos_));
      std::memcpy(pos_, data, room);
      pos_ += room;
      data += room;
      size -= room;
    } while (size != 0);
    return;
  }
  // What is left and fills whole buffers goes out directly, without a copy;
  // after what was handed over before it, and only if that was written.
  if (size >= capacity_) {
    if (behind_ != nullptr) {
      behind_->drain();
      if (behind_->failed()) {
        failed_ = true;
        return;
      }
    }
    sent_ += size;
    if (!sink_.write(data, size)) failed_ = true;
    return;
  }
  std::memcpy(pos_, data, size);
  pos_ += size;
}

}  // namespace relinx
