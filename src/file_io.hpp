#pragma once

#include <cstdint>
#include <memory>

#include "byte_io.hpp"

namespace relinx {

// What makes two paths the same file: on POSIX the device and inode.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The open source file; closed when destroyed.
class SourceFile : public ByteSource {
 public:
  virtual FileIdentity identity() const = 0;
  // The size in bytes when known (a regular file), else 0.
  virtual std::uint64_t size() const = 0;
};

// The open destination file. close() reports whether everything written
// reached the file.
class DestinationFile : public ByteSink {
 public:
  virtual bool close() = 0;
};

// Opens `path` for reading. Null when it cannot be opened or is not
// something that can be read as a file (a directory).
std::unique_ptr<SourceFile> open_source_file(const char* path);

// Whether standard error is a terminal, where a progress display may go.
bool standard_error_is_terminal();

enum class DestinationError { none, cannot_open, same_as_source };

// Opens `path` for writing: created when absent (permissions 0666 less the
// umask), emptied when present. A regular file that is the source itself is
// refused before anything in it changes.
std::unique_ptr<DestinationFile> open_destination_file(const char* path, const SourceFile& source,
                                                       DestinationError& error);

}  // namespace relinx
