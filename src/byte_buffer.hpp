#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

namespace relinx {

// A heap buffer whose allocations never throw: running out of memory is a
// result the caller reports, even where the runtime could not throw at all.
class ByteBuffer {
 public:
  // Gives the buffer `size` bytes, keeping its first `keep` bytes. False,
  // and the buffer unchanged, when the memory cannot be had.
  bool resize(std::size_t size, std::size_t keep = 0) {
    std::unique_ptr<char[]> bytes(new (std::nothrow) char[size == 0 ? 1 : size]);
    if (!bytes) return false;
    if (keep != 0) std::memcpy(bytes.get(), bytes_.get(), keep < size ? keep : size);
    bytes_ = std::move(bytes);
    size_ = size;
    return true;
  }

  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;  // bytes usable at data()
};

}  // namespace relinx
