#include "output_buffer.hpp"

#include <algorithm>

namespace relinx {

OutputBuffer::OutputBuffer(ByteSink& sink, std::size_t capacity)
    : sink_(sink), buffer_(std::max<std::size_t>(capacity, 1)) {}

bool OutputBuffer::flush() {
  if (!failed_ && used_ != 0 && !sink_.write(buffer_.data(), used_)) failed_ = true;
  used_ = 0;
  return !failed_;
}

void OutputBuffer::append_large(const char* data, std::size_t size) {
  if (failed_) return;
  // Top the buffer up first so the sink still sees full-sized writes.
  const std::size_t room = buffer_.size() - used_;
  std::memcpy(buffer_.data() + used_, data, room);
  used_ += room;
  data += room;
  size -= room;
  if (!flush()) return;
  // What is left and fills whole buffers goes out directly, without a copy.
  if (size >= buffer_.size()) {
    if (!sink_.write(data, size)) failed_ = true;
    return;
  }
  std::memcpy(buffer_.data(), data, size);
  used_ = size;
}

}  // namespace relinx
