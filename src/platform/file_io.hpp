// SPDX-License-Identifier: MIT
#pragma once

// The platform's file layer: opening the source, the destination and a
// spill file, looking at the standard streams, and the system's reasons
// when one of them fails. What a file is (its identity) and where a spill
// may go are decided apart from it, in file_identity.hpp and
// spill_place.hpp.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "byte_io.hpp"
#include "platform/file_identity.hpp"
#include "platform/spill_place.hpp"

namespace relinx {

// Why the system refused an open, a read, a write or a close: errno on
// POSIX, GetLastError() on Windows; 0 where it gave no reason (a file cut
// short while it was read, a write that took nothing).
using SystemError = int;

// The system's own words for `error` ("No such file or directory"), for a
// person at a terminal: at most `size` - 1 bytes and a NUL into `text`.
void describe_system_error(SystemError error, char* text, std::size_t size);

// Whether `error` is a pipe's reader having gone away (`| head`): the end
// that reader chose, as grep and cat take it, not a fault to tell a person
// about. The run still fails; only the line naming the file is not said.
bool reader_went_away(SystemError error);

// The open source file; closed when destroyed.
class SourceFile : public ByteSource {
 public:
  // Missing where the platform cannot tell (a pipe on Windows).
  virtual std::optional<FileIdentity> identity() const = 0;
  // Why the last read that failed did, 0 when none failed or the system
  // gave no reason.
  virtual SystemError failure() const { return 0; }
  // Whether the last read that failed did because the source's own
  // memory ran out (Windows: its text-mode checkpoints, on whichever
  // thread reads): the run then ends "Out Of Memory.", not as a read error.
  virtual bool ran_out_of_memory() const { return false; }
  // Whether the platform can measure what viewing this file costs against
  // reading it (probe_views), for the run's plan to weigh; a source that
  // can view without a probe is viewed.
  virtual bool can_probe_views() const { return false; }
  // That measure, made when the plan asks; missing where the file could
  // not be mapped after all.
  virtual std::optional<ViewCost> probe_views() { return std::nullopt; }
};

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
  // last whole line, though a long line's start was already written. Never
  // a byte before the run's first write nor one past its last: where the
  // file goes on past them (`1<>` over a longer file) nothing is cut, and
  // the offset is put back after the last whole line. Not where nothing
  // can be taken back (a pipe, a terminal, Windows).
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
  // For same_as_source where the two could not be told apart: why.
  Unseen unseen;
};

// What a standard stream is open on, looked at once, at the start of a run.
struct StandardStream {
  // The file it writes to; missing where it is closed or the platform
  // cannot tell (a pipe on Windows).
  std::optional<FileIdentity> identity;
  bool written = false;   // open for writing
  bool terminal = false;  // a terminal, where a person reads
  // False where it is open but could not be looked at (a look that
  // failed): nothing may be written to it, since it could be the source.
  bool vouched = true;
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

// Whether the descriptors a run holds at once can be had: the source, the
// destination and its reader, the signal's wake pipe, a spill, and those
// the looks at both files open while the others are held. 0 when they
// can; else why not (EMFILE, ENFILE), said as the source's open error
// before anything is opened, instead of a look or an open failing part
// way for want of one. 0 on a platform without such a limit.
SystemError can_have_descriptors_for_a_run();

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
