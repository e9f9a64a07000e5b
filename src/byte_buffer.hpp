// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace relinx {

// Gives the objects of a run their memory from malloc, so that running out
// of it is a null pointer the caller reports. The runtime's own nothrow new
// throws and catches inside, and with memory that tight the throw itself
// cannot be allocated: the process would abort instead.
struct MallocAllocated {
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size);
  }
  static void* operator new(std::size_t size) {
    if (void* memory = std::malloc(size)) return memory;
    throw std::bad_alloc();
  }
  static void operator delete(void* memory) noexcept { std::free(memory); }
};

// A heap buffer whose allocations never throw (see MallocAllocated).
class ByteBuffer {
 public:
  // Gives the buffer `size` bytes, keeping its first `keep` bytes. False,
  // and the buffer unchanged, when the memory cannot be had.
  bool resize(std::size_t size, std::size_t keep = 0) {
    Bytes bytes(static_cast<char*>(std::malloc(size == 0 ? 1 : size)));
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
  struct Free {
    void operator()(char* bytes) const { std::free(bytes); }
  };
  using Bytes = std::unique_ptr<char, Free>;
  Bytes bytes_;
  std::size_t size_ = 0;  // bytes usable at data()
};

}  // namespace relinx
