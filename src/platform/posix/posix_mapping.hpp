// SPDX-License-Identifier: MIT
#pragma once

// A regular file seen in place, in windows mapped read-only from the page
// cache, for the engine to scan without the copy a read makes. While the
// engine scans one window, the next is populated on a thread of its own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "byte_buffer.hpp"
#include "platform/file_io.hpp"

namespace relinx {

// What one probe of the file's first bytes cost each way, in nanoseconds:
// read() and a scan of the copy, against a mapping populated in one call
// and the same scan in place. Missing when the mapping could not be had.
struct MappingProbe {
  std::int64_t read_ns;
  std::int64_t mapped_ns;
};
std::optional<MappingProbe> probe_mapping(int fd);

class Populator;

class FileMapping : public MallocAllocated {
 public:
  // A mapping of the regular file `fd` (of `size` bytes), when `choice`
  // says mapping pays here; null when it is to be read.
  static std::unique_ptr<FileMapping> open_if_it_pays(int fd, std::uint64_t size,
                                                      MappingChoice choice);

  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping();

  // As ByteSource::view and ByteSource::guard_views.
  std::ptrdiff_t view(std::uint64_t offset, std::size_t at_least, const char*& data);
  bool guard_views(void (*body)(void*), void* context);

  // Whether `at` lies in the view mapped now.
  bool holds(const void* at) const;

 private:
  // The file's bytes [offset, offset + length), mapped at `map` (null: none).
  struct Window {
    const char* map = nullptr;
    std::size_t length = 0;
    std::uint64_t offset = 0;
    std::uint64_t end() const { return offset + length; }
  };

  FileMapping(int fd, std::uint64_t size);
  std::ptrdiff_t refuse();
  std::ptrdiff_t take(Window window, int error, std::uint64_t offset, const char*& data);
  std::ptrdiff_t show(std::uint64_t offset, const char*& data) const;
  void populate_next();
  static void unmap(Window& window);

  const int fd_;  // not owned
  std::uint64_t size_;
  bool populate_ = true;  // false once the kernel has said it cannot
  Window now_;            // the last view's window
  // The window after it, mapped and being populated on the populator's
  // thread while the engine scans now_ (none without a thread).
  Window next_;
  std::unique_ptr<Populator> populator_;  // started with the first window after a view
  bool no_populator_ = false;             // a thread could not be had: populate in line
};

}  // namespace relinx
