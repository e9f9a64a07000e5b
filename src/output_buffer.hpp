// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "byte_io.hpp"
#include "bytes.hpp"

namespace relinx {

// Gathers small writes into one large buffer so the sink sees few, large
// writes. After the first failed write everything else is dropped and
// failed() stays true: nothing is written out of order after a hole, and the
// sink is never called again.
class OutputBuffer {
 public:
  // Gathers into `storage`, `capacity` (at least 1) bytes that it borrows.
  OutputBuffer(ByteSink& sink, char* storage, std::size_t capacity)
      : sink_(sink), begin_(storage), pos_(storage), end_(storage + capacity) {}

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

  // Hands everything buffered to the sink. False once any write has failed.
  bool flush();
  bool failed() const { return failed_; }

 private:
  void append_large(const char* data, std::size_t size);
  std::size_t capacity() const { return static_cast<std::size_t>(end_ - begin_); }

  ByteSink& sink_;
  char* const begin_;
  char* pos_;  // the next byte to fill: begin_ <= pos_ <= end_
  char* const end_;
  bool failed_ = false;
};

}  // namespace relinx
