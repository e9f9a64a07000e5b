// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "byte_io.hpp"

namespace relinx {

// One place where a name's bytes live: a file on a file system (its device
// and inode) or a block device (its device number). A name lives on a
// stack of them: a file on its file system's device, a loop device on the
// file behind it, a partition on its disk, a device-mapper or md device on
// its slaves, an overlay's or a FUSE mirror's file on the file beneath, a
// file system mounted from an image on that image.
struct StorageLayer {
  enum class Kind { file, block };
  // How the name's bytes are held by this layer: it is the layer itself;
  // they may be anywhere in it (a loop device shows its file whole, an
  // overlay a layer's file); or they are a part of it that is the name's
  // alone (a file system gives each file blocks of its own, a partition
  // and a logical volume ranges of their own).
  enum class Held { itself, whole, part };
  Kind kind = Kind::file;
  std::uint64_t device = 0;  // a file's file system (st_dev); 0 for a block device
  std::uint64_t number = 0;  // a file's inode, a block device's number (st_rdev)
  Held held = Held::itself;
  // For a part of a block device known by its place (a partition of its
  // disk): its bytes there, from `start`, `length` of them; 0 where that
  // is not known, and the part is then the name's alone.
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// The layers one name's bytes live on, the name's own first. Fixed in size,
// so that looking needs no memory.
struct Storage {
  static constexpr std::size_t kMaxLayers = 32;
  StorageLayer layers[kMaxLayers];
  std::size_t count = 0;
  // Whether some layer could not be seen through (a look that failed, a
  // bound reached, a file system that does not say what it is on): what
  // lies beneath it is not known, and may be anything.
  bool incomplete = false;
  // Whether some layer is held in memory (a tmpfs or ramfs file, a zram or
  // brd RAM disk): a spill there would fill memory.
  bool in_memory = false;

  // What add() did: `added` (or held more closely than before: walk what
  // is beneath it), `known` (already there as closely: the walk below it is
  // done), `full` (no room: the stack is then incomplete, which the caller
  // must mark).
  enum class Added { added, known, full };
  // Adds `layer`; one already there keeps the closest of the two holds
  // (and, for two parts at known places, the range that covers both).
  Added add(const StorageLayer& layer);
};

// How a layer holds a name that another layer holds as `below` holds it:
// a part of a part is a part, the whole of a whole is a whole.
StorageLayer::Held held_through(StorageLayer::Held above, StorageLayer::Held below);

// Whether writing one of the two changes the other: their stacks meet in
// a layer that is one of the two itself, or that holds either one whole,
// or that holds both as parts whose known places overlap. A layer that
// holds both as parts of their own (one file system, one disk under two
// partitions that do not overlap) gives each bytes of its own.
bool stacks_meet(const Storage& source, const Storage& destination);

// Whether two names share storage: `unknown` where they do not meet in
// what was seen, but a stack was not seen to its end, so that they could
// meet in what was not; the guard takes that as the same file.
enum class Sharing { apart, shared, unknown };

// What the same-file guard knows of an open file or of a path.
struct FileIdentity {
  enum class Kind { regular, fifo, block_device, character_device, other };
  Kind kind = Kind::other;
  std::uint64_t device = 0;  // the file system it lives on (POSIX st_dev, a volume serial)
  std::uint64_t file = 0;    // its number there (an inode, a file index)
  std::uint64_t names = 0;   // for a device node, the device it names (st_rdev)
  // Where a regular file's or a block device's bytes live. Empty where the
  // platform does not look (Windows): the file itself is then its only layer.
  Storage storage;
};

// Whether writing to `destination` could change `source`. The same FIFO is
// shared; files and block devices share where their storage stacks meet
// (see stacks_meet): the same file under any name, a block device under
// any node, a loop device and the file behind it, a file system and the
// image or device it is on, one file seen through an overlay or FUSE
// mirror. Where either stack is incomplete and they do not meet in what
// was seen, `unknown`. A character device such as a terminal shares
// nothing: writing it destroys nothing that is read.
Sharing storage_sharing(const FileIdentity& source, const FileIdentity& destination);

// Whether the guard refuses writing `destination` while `source` is read:
// shared, or not known to be apart (the guard fails closed).
bool same_file(const FileIdentity& source, const FileIdentity& destination);

// Whether `a` and `b` are one file under two names, so that writing one is
// writing the other byte for byte: the same node (a device by the device
// it names), or one file seen through an overlay or FUSE mount. Narrower
// than same_file: a file inside an image is not the image.
bool one_file(const FileIdentity& a, const FileIdentity& b);

// Why the system refused an open, a read, a write or a close: errno on
// POSIX, GetLastError() on Windows; 0 where it gave no reason (a file cut
// short while it was read, a write that took nothing).
using SystemError = int;

// The system's own words for `error` ("No such file or directory"), for a
// person at a terminal: at most `size` - 1 bytes and a NUL into `text`.
void describe_system_error(SystemError error, char* text, std::size_t size);

// The open source file; closed when destroyed.
class SourceFile : public ByteSource {
 public:
  // Missing where the platform cannot tell (a pipe on Windows).
  virtual std::optional<FileIdentity> identity() const = 0;
  // Why the last read that failed did, 0 when none failed or the system
  // gave no reason.
  virtual SystemError failure() const { return 0; }
  // Whether its first bytes were a UTF-16 byte-order mark (FF FE or FE
  // FF), once they have been read; false where the platform does not look
  // (only Windows does, where PowerShell 5.1 writes such files).
  virtual bool began_with_utf16_mark() const { return false; }
  // Whether the platform can measure what viewing this file costs against
  // reading it (probe_views), for the run's plan to weigh; a source that
  // can view without a probe is viewed.
  virtual bool can_probe_views() const { return false; }
  // That measure, made when the plan asks; missing where the file could
  // not be mapped after all.
  virtual std::optional<ViewCost> probe_views() { return std::nullopt; }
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
  // Whether a message on standard output must be moved past what the
  // destination wrote: true when the destination is standard output's file
  // opened on a descriptor of its own; false when it is written through
  // standard output's own descriptor (the message then follows the output
  // by itself) or is another file.
  virtual bool message_after_output() const = 0;
  // Takes back what was written after the last line feed, where the file
  // allows it (a regular file): a run stopped part way then ends after its
  // last whole line, though a long line's start was already written. Not
  // where nothing can be taken back (a pipe, a terminal, Windows).
  virtual void drop_unfinished_line() {}
  // Why the write or the close that failed did, 0 when none failed or the
  // system gave no reason.
  virtual SystemError failure() const { return 0; }
};

// Whether a regular file may be scanned in place, mapped, where the
// platform can: where the run's plan, weighing a probe of its first bytes,
// says that costs less than reading it (the tool), or always (a test
// binary, so the mapped path is tested on any host).
enum class MappingChoice { measure, always };

// Why an open gave no file.
enum class OpenError { none, cannot_open, same_as_source, out_of_memory };

// What an open gives: the file, or why there is none. `reason` is the
// system's (0 where it gave none: out of memory, the same file).
template <class File>
struct Opened {
  std::unique_ptr<File> file;  // null exactly when `error` is not none
  OpenError error = OpenError::none;
  SystemError reason = 0;
};

// What a standard stream is open on, looked at once, at the start of a run.
struct StandardStream {
  // The file it writes to; missing where it is closed or the platform
  // cannot tell (a pipe on Windows).
  std::optional<FileIdentity> identity;
  bool written = false;   // open for writing
  bool terminal = false;  // a terminal, where a person reads
};
StandardStream look_at_standard_output();
StandardStream look_at_standard_error();

// What `path` names now, looked at without opening it (a FIFO's open would
// wait for a writer); missing when nothing can be looked at there.
std::optional<FileIdentity> identity_of_name(const char* path);

// Opens `path` for reading: cannot_open when it cannot be opened or is not
// something that can be read as a file (a directory: EISDIR on POSIX),
// out_of_memory when memory for it runs out.
Opened<SourceFile> open_source_file(const char* path,
                                    MappingChoice mapping = MappingChoice::measure);

// Moves standard output's position to the end of its file, so that what is
// written there next follows what the destination wrote through its own
// descriptor instead of overwriting it.
void move_standard_output_to_end();

// Opens `path` for writing: created when absent (permissions 0666 less the
// umask), emptied when present. A file that is the source itself (see
// same_file) is refused before anything in it changes, and so is a new
// file whose folder lies in the source's storage, before it is made. The
// file `standard_output` is open on for writing (`/dev/stdout`, or `out`
// itself after `> out`, `>> out`, `1<> out`, under any name one_file
// knows) is written through standard output's own descriptor, at its
// offset and as the shell opened it, never emptied: the shell did what `>`
// asks before the run began. Where the platform cannot share that
// descriptor, it is opened on its own, and message_after_output() says so.
Opened<DestinationFile> open_destination_file(const char* path, const SourceFile& source,
                                              const StandardStream& standard_output);

// A place for the start of a line too long to hold in memory, from a source
// that cannot be read again: a temporary file that nobody else can open and
// that goes with the process, in the folders spill_order() names for
// `destination`, which is open at `destination_path`. Null when none can be
// made.
std::unique_ptr<SpillStore> open_spill_store(const char* destination_path,
                                             const DestinationPlace& destination);

}  // namespace relinx
