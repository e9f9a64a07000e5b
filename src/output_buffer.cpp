// SPDX-License-Identifier: MIT
#include "output_buffer.hpp"

namespace relinx {

bool OutputBuffer::flush() {
  const std::size_t used = static_cast<std::size_t>(pos_ - begin_);
  if (!failed_ && used != 0 && !sink_.write(begin_, used)) failed_ = true;
  pos_ = begin_;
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
  if (!flush()) return;
  // What is left and fills whole buffers goes out directly, without a copy.
  if (size >= capacity()) {
    if (!sink_.write(data, size)) failed_ = true;
    return;
  }
  std::memcpy(pos_, data, size);
  pos_ += size;
}

}  // namespace relinx
