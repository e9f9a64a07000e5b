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
#include "byte_io.hpp"

namespace relinx {

// Smaller regular files are read, neither mapped nor probed: the probe
// costs 0.4-0.9 ms where mapping loses (an AMD EPYC guest), 1-2% of
// reading 256 MiB there.
inline constexpr std::uint64_t kMappableFrom = std::uint64_t{128} << 20;

// Populates `length` mapped bytes at `at` in one call (MADV_POPULATE_READ):
// 0, or the errno it gave. A test hands its own, to fail it.
using Populate = int (*)(const char* at, std::size_t length);
int populate_read(const char* at, std::size_t length);

// Bytes the probe times each way.
inline constexpr std::size_t kProbeBytes = std::size_t{2} << 20;

// What one probe of the file cost each way, the least of two rounds:
// kProbeBytes mapped, populated in one call and scanned in place, against
// the next kProbeBytes read() and the copies scanned. Missing when a
// mapping could not be had or populated, or the file is shorter than 4
// kProbeBytes.
std::optional<ViewCost> probe_mapping(int fd, Populate populate = populate_read);

class Populator;

class FileMapping final : public MallocAllocated, public SourceViews {
 public:
  // A mapping of the regular file `fd` (of `size` bytes), nothing mapped
  // until the first view; null when its memory cannot be had.
  static std::unique_ptr<FileMapping> open(int fd, std::uint64_t size,
                                           Populate populate = populate_read);

  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping();

  std::ptrdiff_t view(std::uint64_t offset, std::size_t at_least, const char*& data) override;
  bool guard_views(void (*body)(void*), void* context) override;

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

  FileMapping(int fd, std::uint64_t size, Populate populate);
  std::ptrdiff_t refuse();
  std::ptrdiff_t take(Window window, int error, std::uint64_t offset, std::size_t at_least,
                      const char*& data);
  std::ptrdiff_t cut_short(Window window, std::uint64_t offset, std::size_t at_least,
                           const char*& data);
  std::ptrdiff_t show(std::uint64_t offset, const char*& data) const;
  void populate_next();
  static void unmap(Window& window);

  const int fd_;  // not owned
  std::uint64_t size_;
  const Populate populate_with_;
  bool populate_ = true;  // false once the kernel has said it cannot
  // Whether the file was seen cut short under the run: size_ is then where
  // its bytes end, and the run ends there in a read error.
  bool cut_ = false;
  Window now_;  // the last view's window
  // The window after it, mapped and being populated on the populator's
  // thread while the engine scans now_ (none without a thread).
  Window next_;
  std::unique_ptr<Populator> populator_;  // started with the first window after a view
  bool no_populator_ = false;             // a thread could not be had: populate in line
};

}  // namespace relinx
