// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_buffer.hpp"

namespace relinx {

// Where the engine reads its bytes from. The engine never touches the platform
// itself, so that tests can hand it tiny reads, injected faults and memory.
class ByteSource : public MallocAllocated {
 public:
  virtual ~ByteSource() = default;

  // Reads up to `capacity` bytes at the current position into `dst`.
  // Returns the count read (at least 1), 0 at the end of the input, -1 on error.
  virtual std::ptrdiff_t read(char* dst, std::size_t capacity) = 0;

  // Whether read_at() can fetch bytes that read() has already passed. When it
  // can, the engine forgets the start of a long line instead of holding it.
  virtual bool can_reread() const = 0;

  // Reads exactly `size` bytes starting `offset` bytes after the start of the
  // input. False when they cannot all be read (an error, or the input shrank).
  virtual bool read_at(std::uint64_t offset, char* dst, std::size_t size) = 0;

  // The engine will not ask read_at() for anything before `offset` again, so
  // a source may drop what it keeps to find such bytes.
  virtual void release_before(std::uint64_t /*offset*/) {}
};

// Where the engine's output goes.
class ByteSink : public MallocAllocated {
 public:
  virtual ~ByteSink() = default;

  // Writes all `size` bytes, or fails. A sink that has failed once may be
  // called again; it must keep failing rather than write out of order.
  virtual bool write(const char* src, std::size_t size) = 0;
};

// Keeps bytes the engine has dropped from memory and may need again: the
// start of a long line from a source that cannot be read again.
class SpillStore : public MallocAllocated {
 public:
  virtual ~SpillStore() = default;

  // Stores `size` bytes at `offset`; false when they cannot be stored.
  virtual bool write_at(std::uint64_t offset, const char* src, std::size_t size) = 0;

  // Reads exactly `size` stored bytes from `offset`; false when it cannot.
  virtual bool read_at(std::uint64_t offset, char* dst, std::size_t size) = 0;

  // Forgets everything stored, giving back the space it took.
  virtual void clear() = 0;
};

}  // namespace relinx
