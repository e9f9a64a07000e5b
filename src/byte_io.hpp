// SPDX-License-Identifier: MIT
#pragma once

// The engine's I/O interfaces: where it reads (a source, and the views of
// one whose bytes already lie in memory), where it writes (a sink), and
// where it keeps what it dropped and may need again (a spill). The platform
// implements them, tests hand in their own, and the engine sees nothing
// else of either. Below them, the measure of viewing against reading that
// the platform makes and the plan weighs.
#include <cstddef>
#include <cstdint>

#include "byte_buffer.hpp"

namespace relinx {

// A source's bytes seen where they already lie, in views: only the engine's
// windows over views (engine/viewed_windows.hpp) take them.
class SourceViews {
 public:
  // What view() returns when no view can be had now: the source's read()
  // then goes on from the end of the last view (from the start when there
  // was none).
  static constexpr std::ptrdiff_t kNoView = -2;

  // The input's bytes from `offset` on, where they lie: at least `at_least`
  // of them unless the input ends first. Sets `data` to the byte at `offset`
  // and returns the count shown, 0 at the end of the input, -1 on an error,
  // or kNoView. `offset` never goes back before the last view's start, and
  // the last view's bytes stay valid until the next call.
  virtual std::ptrdiff_t view(std::uint64_t offset, std::size_t at_least, const char*& data) = 0;

  // Runs `body(context)`. A view's bytes can vanish under it (the file cut
  // short): an access to them then ends `body` early, without unwinding its
  // frames, and this returns false. `body` must own nothing that needs
  // destroying and hold no lock while it touches a view.
  virtual bool guard_views(void (*body)(void*), void* context) = 0;

 protected:
  ~SourceViews() = default;
};

// How a source's text is read: byte for byte, or as UTF-16 in the byte
// order its byte-order mark gives (the engine looks at its first bytes).
enum class TextForm { bytes, utf16_le, utf16_be };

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

  // Reads up to `capacity` bytes at `offset` into `dst`, whatever read() has
  // reached, and safe to call from several threads at once: the count read
  // (at least 1), 0 at the end of the input, -1 on an error or where the
  // source cannot (the default).
  virtual std::ptrdiff_t read_some_at(std::uint64_t /*offset*/, char* /*dst*/,
                                      std::size_t /*capacity*/) {
    return -1;
  }

  // Up to `size` of the input's first bytes, as they lie in the file
  // (before any translation of text, Windows' CR LF), without moving
  // read(): where the engine looks for a byte-order mark before it chooses
  // how to read. The count, fewer only at the end of the input; -1 on an
  // error or where they cannot be had before read() has passed them (a
  // stream). By default read_some_at() from the start.
  virtual std::ptrdiff_t peek_start(char* dst, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const std::ptrdiff_t some = read_some_at(got, dst + got, size - got);
      if (some < 0) return -1;
      if (some == 0) break;
      got += static_cast<std::size_t>(some);
    }
    return static_cast<std::ptrdiff_t>(got);
  }

  // The size in bytes when known (a regular file, a block device), else 0.
  virtual std::uint64_t size() const { return 0; }

  // Whether the run was asked to stop (a signal caught): every read fails
  // from then on, and bytes read before but not yet written are written no
  // more than the engine holds anyway. Never, by default.
  virtual bool stopped() const { return false; }

  // The engine will not ask read_at() for anything before `offset` again, so
  // a source may drop what it keeps to find such bytes.
  virtual void release_before(std::uint64_t /*offset*/) {}

  // A source that can show its bytes where they already lie (a file mapped
  // from the page cache) spares the engine the copy a read makes. Such a
  // source hands out its views here, and is then read through them alone,
  // unless a view cannot be had; null for a source that is read.
  virtual SourceViews* views() const { return nullptr; }
};

// Where the engine's output goes.
class ByteSink : public MallocAllocated {
 public:
  virtual ~ByteSink() = default;

  // Writes all `size` bytes, or fails. A sink that has failed once may be
  // called again; it must keep failing rather than write out of order.
  virtual bool write(const char* src, std::size_t size) = 0;

  // Told once, before the first write, when the engine writes UTF-16 in
  // `form`'s byte order: a 0x0A byte may then be half of any character. A
  // sink that turns each line feed byte into CR LF (a Windows text stream)
  // writes the bytes as given (the engine writes each line's end itself),
  // and one that finds line ends (to take back an unfinished line) looks
  // for U+000A units.
  virtual void writes_utf16(TextForm /*form*/) {}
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

// What one probe of a file's first bytes cost each way, in nanoseconds: read
// and scanned, against mapped, populated and scanned in place. The platform
// measures it; the plan weighs it.
struct ViewCost {
  std::int64_t read_ns = 0;
  std::int64_t mapped_ns = 0;
  bool operator==(const ViewCost&) const = default;
};

}  // namespace relinx
