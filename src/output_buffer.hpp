#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "byte_io.hpp"

namespace relinx {

// Gathers small writes into one large buffer so the sink sees few, large
// writes. After the first failed write everything else is dropped and
// failed() stays true: nothing is written out of order after a hole.
class OutputBuffer {
 public:
  OutputBuffer(ByteSink& sink, std::size_t capacity);

  void append(const char* data, std::size_t size) {
    if (size <= buffer_.size() - used_) {
      if (size != 0) std::memcpy(buffer_.data() + used_, data, size);
      used_ += size;
      return;
    }
    append_large(data, size);
  }
  void append(std::string_view text) { append(text.data(), text.size()); }

  // Hands everything buffered to the sink. False once any write has failed.
  bool flush();
  bool failed() const { return failed_; }

 private:
  void append_large(const char* data, std::size_t size);

  ByteSink& sink_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  bool failed_ = false;
};

}  // namespace relinx
