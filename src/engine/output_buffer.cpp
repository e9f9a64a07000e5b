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
  const std::size_t room = static_cast<std::size_t>(end_ - pos_);
  std::memcpy(pos_, data, room);
  pos_ = end_;
  data += room;
  size -= room;
  if (!send()) return;
  while (!direct_writes_ && size >= capacity_) {
    std::memcpy(pos_, data, capacity_);
    pos_ = end_;
    data += capacity_;
    size -= capacity_;
    if (!send()) return;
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
