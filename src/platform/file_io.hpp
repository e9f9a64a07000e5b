// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "byte_io.hpp"

namespace relinx {

// What the same-file guard knows of an open file or of a path.
struct FileIdentity {
  enum class Kind { regular, fifo, block_device, character_device, other };
  Kind kind = Kind::other;
  std::uint64_t device = 0;  // the file system it lives on (POSIX st_dev, a volume serial)
  std::uint64_t file = 0;    // its number there (an inode, a file index)
  std::uint64_t names = 0;   // for a device node, the device it names (st_rdev)
  // Size and times in nanoseconds, where the platform gives them: what tells
  // one file seen through two mounts (an overlay) from two files.
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> modified;
  std::optional<std::int64_t> changed;
  // Whether the file is seen through an overlay mount, the one place where
  // the same inode number on another device can be the same file.
  bool through_overlay = false;
  // For a loop device, the file whose bytes it shows (its device and
  // inode): writing either changes the other.
  struct Backing {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool operator==(const Backing&) const = default;
  };
  std::optional<Backing> backing;
};

// Whether writing to `destination` would change `source`. The same file
// under any name; a block device named by any node; a loop device and the
// file behind it, or two loop devices over one file; one file seen through
// an overlay mount (same inode number, size and times, another device, one
// of the two on the overlay). A character device such as a terminal is
// never refused: writing it destroys nothing that is read.
bool same_file(const FileIdentity& source, const FileIdentity& destination);

// The open source file; closed when destroyed.
class SourceFile : public ByteSource {
 public:
  // Missing where the platform cannot tell (a pipe on Windows).
  virtual std::optional<FileIdentity> identity() const = 0;
};

// What decides where a spill may go: only a file on disk has a folder where
// the user made room for big output.
struct DestinationPlace {
  bool regular_file = false;  // not a device, a pipe or a terminal
  // Whether that file's file system is held in memory (tmpfs, ramfs, a RAM
  // disk); missing when the platform could not tell.
  std::optional<bool> in_memory;
};

// Folders a spill is tried in, first to last.
enum class SpillFolder { none, destination_folder, system_temporary };
struct SpillOrder {
  SpillFolder first = SpillFolder::none;
  SpillFolder then = SpillFolder::none;
};

// The destination's folder when the destination is a file on disk; else the
// system's temporary folder (/var/tmp, the Windows folder's Temp), so that a
// spill never fills memory because the output went to /dev/stdout or to a
// tmpfs. The other folder is the fallback where the first cannot take it.
SpillOrder spill_order(const DestinationPlace& destination);

// The open destination file. close() reports whether everything written
// reached the file.
class DestinationFile : public ByteSink {
 public:
  virtual bool close() = 0;
  // Where it lives, for the choice of a spill folder.
  virtual DestinationPlace place() const = 0;
  // Whether it is a terminal, where a progress display would draw over it.
  virtual bool is_terminal() const = 0;
  // Whether it is the file standard output writes to, so that a message
  // there must go after what the destination received.
  virtual bool is_standard_output() const = 0;
};

// Whether a regular file is scanned in place, mapped, where the platform
// can: when a probe of its first bytes says that costs less than reading it
// (the tool), or always (a test binary, so the mapped path is tested on any
// host).
enum class MappingChoice { measure, always };

// Opens `path` for reading. Null when it cannot be opened or is not
// something that can be read as a file (a directory), and when memory for
// it runs out (`out_of_memory` is then set).
std::unique_ptr<SourceFile> open_source_file(const char* path, bool& out_of_memory,
                                             MappingChoice mapping = MappingChoice::measure);

// Whether standard error is a terminal, where a progress display may go.
bool standard_error_is_terminal();

// Moves standard output's position to the end of its file, so that what is
// written there next follows what the destination wrote through its own
// descriptor instead of overwriting it.
void move_standard_output_to_end();

enum class DestinationError { none, cannot_open, same_as_source, out_of_memory };

// Opens `path` for writing: created when absent (permissions 0666 less the
// umask), emptied when present. A file that is the source itself (see
// same_file) is refused before anything in it changes. The file standard
// output has open for appending (`>> file`) is appended to, not emptied:
// the shell's append is what the user asked for.
std::unique_ptr<DestinationFile> open_destination_file(const char* path, const SourceFile& source,
                                                       DestinationError& error);

// A place for the start of a line too long to hold in memory, from a source
// that cannot be read again: a temporary file that nobody else can open and
// that goes with the process, in the folders spill_order() names for
// `destination`, which is open at `destination_path`. Null when none can be
// made.
std::unique_ptr<SpillStore> open_spill_store(const char* destination_path,
                                             const DestinationPlace& destination);

}  // namespace relinx
