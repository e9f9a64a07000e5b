// SPDX-License-Identifier: MIT
// The file layer on Windows: the source and the destination on Win32
// handles, with the C runtime's text-mode rules applied by hand
// (text_mode.hpp) so that offsets stay exact; the standard streams' looks;
// the system's reasons. Paths come as WTF-8 and are opened by their UTF-16
// names (windows_paths.hpp); what a file is, the same-file guard asks in
// windows_file_identity.hpp, and the spill is windows_spill.hpp's.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_io.hpp"
#include "platform/text_mode.hpp"
#include "platform/thread.hpp"
#include "platform/wide_text.hpp"
#include "platform/windows/windows_file_identity.hpp"
#include "platform/windows/windows_handle.hpp"
#include "platform/windows/windows_paths.hpp"
#include "platform/windows/windows_spill.hpp"
#include "platform/windows_names.hpp"

namespace relinx {
namespace {

constexpr DWORD kRawBlock = 256 * 1024;

// The reason given for a device's name where a file was meant; bit 29 marks
// an error code as the program's own, never the system's.
constexpr SystemError kDeviceByMistake = 0x20000001;

// A disk file's attributes (is it a folder?); false when the system will
// not say.
bool attributes_of(HANDLE handle, DWORD& attributes) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return false;
  attributes = info.dwFileAttributes;
  return true;
}

// Whether a failed read of a pipe is its end. A writer that closes its
// handle leaves a broken pipe; one that disconnects the client first (the
// end Microsoft's samples use: flush, DisconnectNamedPipe, close) leaves it
// not connected. Either way every byte written was read.
bool is_pipe_end(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
}

class WindowsSource final : public SourceFile {
 public:
  WindowsSource(Handle handle, std::optional<FileIdentity> identity, bool disk, std::uint64_t size)
      : handle_(std::move(handle)), identity_(identity), disk_(disk), size_(size), decoder_(disk) {}

  // Runs on the I/O thread too, whose entry catches nothing: memory that
  // runs out here (a checkpoint, the decoded block) fails the read and
  // says so, and the run ends "Out Of Memory.".
  std::ptrdiff_t read(char* dst, std::size_t capacity) override {
    try {
      if (decoded_.size() == served_ && !fill()) return -1;
    } catch (const std::bad_alloc&) {
      out_of_memory_.store(true, std::memory_order_relaxed);
      return -1;
    }
    const std::size_t size = std::min(capacity, decoded_.size() - served_);
    std::copy_n(decoded_.data() + served_, size, dst);
    served_ += size;
    return static_cast<std::ptrdiff_t>(size);
  }

  bool can_reread() const override { return disk_; }

  // Decodes the raw file again from the last checkpoint at or before
  // `offset`, with the decoder state it had there, so the bytes match; a
  // UTF-16 file's bytes are its own.
  bool read_at(std::uint64_t offset, char* dst, std::size_t size) override {
    if (utf16_mark_) {
      return disk_ && transfer_all(dst, size, &offset,
                                   [&](char* to, DWORD want, std::uint64_t* at, DWORD& got) {
                                     return read_raw(handle_.get(), at, to, want, got);
                                   });
    }
    try {
      return decode_at(offset, dst, size);
    } catch (const std::bad_alloc&) {
      out_of_memory_.store(true, std::memory_order_relaxed);
      return false;
    }
  }

  bool ran_out_of_memory() const override { return out_of_memory_.load(std::memory_order_relaxed); }

  void release_before(std::uint64_t offset) override {
    const Locked locked(checkpoints_lock_);
    while (checkpoints_.size() > 1 && checkpoints_[1].decoded <= offset) checkpoints_.pop_front();
  }

  // A disk file's first bytes as they lie, before text mode: the engine
  // looks there for a UTF-16 mark before the first read.
  std::ptrdiff_t peek_start(char* dst, std::size_t size) override {
    if (!disk_) return -1;
    std::uint64_t offset = 0;
    DWORD got = 0;
    if (!read_raw(handle_.get(), &offset, dst, static_cast<DWORD>(size), got)) return -1;
    return static_cast<std::ptrdiff_t>(got);
  }

  std::optional<FileIdentity> identity() const override { return identity_; }
  std::uint64_t size() const override { return size_; }

 private:
  bool decode_at(std::uint64_t offset, char* dst, std::size_t size) {
    const std::optional<Checkpoint> found = checkpoint_before(offset);
    if (!found) return false;
    const Checkpoint from = *found;
    TextModeDecoder decoder(disk_, from.pending_cr);
    std::uint64_t raw_offset = from.raw;
    std::uint64_t decoded_offset = from.decoded;
    std::vector<char> raw(kRawBlock);
    std::vector<char> decoded(kRawBlock + 1);
    while (size != 0) {
      DWORD got = 0;
      if (!read_raw(handle_.get(), &raw_offset, raw.data(), kRawBlock, got)) return false;
      const bool at_end = got == 0 || decoder.ended();
      const std::size_t made =
          at_end ? decoder.finish(decoded.data()) : decoder.decode(raw.data(), got, decoded.data());
      if (at_end && made == 0) return false;  // the file shrank
      raw_offset += got;
      const std::uint64_t made_end = decoded_offset + made;
      if (made_end > offset) {
        const std::size_t skip = static_cast<std::size_t>(offset - decoded_offset);
        const std::size_t take = std::min(size, made - skip);
        std::copy_n(decoded.data() + skip, take, dst);
        dst += take;
        size -= take;
        offset += take;
      }
      decoded_offset = made_end;
    }
    return true;
  }

  struct Checkpoint {
    std::uint64_t decoded;  // offset in the decoded stream
    std::uint64_t raw;      // offset in the file
    bool pending_cr;        // decoder state there
  };

  // The checkpoints are shared: read() may run on the I/O thread, reading
  // ahead, while read_at() and release_before() run on the engine's.
  class Locked {
   public:
    explicit Locked(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() { mutex_.unlock(); }

   private:
    Mutex& mutex_;
  };

  // The last checkpoint at or before `offset`; missing when there is none.
  std::optional<Checkpoint> checkpoint_before(std::uint64_t offset) {
    const Locked locked(checkpoints_lock_);
    auto it =
        std::upper_bound(checkpoints_.begin(), checkpoints_.end(), offset,
                         [](std::uint64_t at, const Checkpoint& c) { return at < c.decoded; });
    if (it == checkpoints_.begin()) return std::nullopt;
    return *--it;
  }
  void add_checkpoint(const Checkpoint& checkpoint) {
    const Locked locked(checkpoints_lock_);
    checkpoints_.push_back(checkpoint);
  }
  void drop_last_checkpoint() {
    const Locked locked(checkpoints_lock_);
    checkpoints_.pop_back();
  }

  // Looks at the first `got` raw bytes (the first block's) for a UTF-16
  // byte-order mark: such a file is no byte text stream (a 0x0A or 0x1A
  // byte may be half of any character), and is read as it lies; the engine
  // applies the text-mode rules to its units.
  void note_first_bytes(DWORD got) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(raw_[i]); };
    utf16_mark_ =
        got >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF));
  }

  // The first read of a pipe may bring one byte of a mark: it needs two.
  bool read_first(DWORD& got) {
    while (got < 2) {
      DWORD more = 0;
      if (!read_raw(handle_.get(), nullptr, raw_.data() + got, kRawBlock - got, more)) {
        if (!is_pipe_end(GetLastError())) return false;
        more = 0;
      }
      if (more == 0) break;
      got += more;
    }
    return true;
  }

  // Reads and decodes the next raw block; false on a read error.
  bool fill() {
    decoded_.resize(kRawBlock + 1);
    served_ = 0;
    for (;;) {
      if (disk_) add_checkpoint({decoded_offset_, raw_offset_, decoder_.pending_cr()});
      DWORD got = 0;
      std::size_t made = 0;
      if (!decoder_.ended()) {
        if (!read_raw(handle_.get(), disk_ ? &raw_offset_ : nullptr, raw_.data(), kRawBlock, got)) {
          if (!is_pipe_end(GetLastError())) return false;
          got = 0;
        }
      }
      if (raw_offset_ == 0) {
        const auto first = static_cast<unsigned char>(raw_[0]);
        if (!disk_ && got == 1 && (first == 0xFF || first == 0xFE) && !read_first(got)) {
          return false;
        }
        note_first_bytes(got);
      }
      raw_offset_ += got;
      if (utf16_mark_) {
        std::copy_n(raw_.data(), got, decoded_.data());
        made = got;
      } else {
        made = got == 0 || decoder_.ended() ? decoder_.finish(decoded_.data())
                                            : decoder_.decode(raw_.data(), got, decoded_.data());
      }
      decoded_offset_ += made;
      decoded_.resize(made);
      // A block of only a held-back carriage return decodes to nothing yet.
      if (made != 0 || got == 0 || decoder_.ended()) return true;
      decoded_.resize(kRawBlock + 1);
      if (disk_) drop_last_checkpoint();
    }
  }

  Handle handle_;
  std::optional<FileIdentity> identity_;
  bool disk_;
  std::uint64_t size_;
  TextModeDecoder decoder_;
  std::vector<char> raw_ = std::vector<char>(kRawBlock);
  std::vector<char> decoded_;
  std::size_t served_ = 0;
  std::uint64_t raw_offset_ = 0;
  bool utf16_mark_ = false;  // set by the first block read: no text mode
  std::uint64_t decoded_offset_ = 0;
  Mutex checkpoints_lock_;
  std::deque<Checkpoint> checkpoints_;      // guarded by checkpoints_lock_, in offset order
  std::atomic<bool> out_of_memory_{false};  // set by whichever thread read
};

class WindowsDestination final : public DestinationFile {
 public:
  WindowsDestination(Handle handle, bool message_after_output)
      : handle_(std::move(handle)), message_after_output_(message_after_output) {
    DWORD mode = 0;
    terminal_ =
        GetFileType(handle_.get()) == FILE_TYPE_CHAR && GetConsoleMode(handle_.get(), &mode) != 0;
  }

  bool is_terminal() const override { return terminal_; }
  bool message_after_output() const override { return message_after_output_; }
  DestinationPlace place() const override { return place_; }
  void set_place(const DestinationPlace& place) { place_ = place; }

  SystemError failure() const override { return failure_; }

  // UTF-16 output: the engine writes its line ends as U+000D U+000A.
  void writes_utf16(TextForm) override { as_given_ = true; }

  bool write(const char* src, std::size_t size) override {
    if (failed_) return false;
    if (as_given_) {
      if (write_all(src, size)) return true;
      failed_ = true;
      failure_ = static_cast<SystemError>(GetLastError());
      return false;
    }
    while (size != 0) {
      const std::size_t chunk = std::min<std::size_t>(size, kRawBlock);
      encoded_.resize(2 * chunk);
      const std::size_t encoded = encode_text_mode(src, chunk, encoded_.data());
      if (!write_all(encoded_.data(), encoded)) {
        failed_ = true;
        failure_ = static_cast<SystemError>(GetLastError());
        return false;
      }
      src += chunk;
      size -= chunk;
    }
    return true;
  }

  bool close() override {
    if (handle_.close()) return !failed_;
    if (!failed_) failure_ = static_cast<SystemError>(GetLastError());
    return false;
  }

 private:
  bool write_all(const char* data, std::size_t size) {
    return transfer_all(data, size, nullptr,
                        [&](const char* from, DWORD want, std::uint64_t*, DWORD& put) {
                          return WriteFile(handle_.get(), from, want, &put, nullptr) != 0;
                        });
  }

  Handle handle_;
  bool terminal_ = false;
  bool message_after_output_;
  DestinationPlace place_;
  bool failed_ = false;
  bool as_given_ = false;  // no text mode: the engine writes UTF-16
  SystemError failure_ = 0;
  std::vector<char> encoded_;
};

// What the standard handle `which` is open on. Windows tells no handle's
// access cheaply (a test write of nothing would end a pipe's reader), and
// the destination is never written through it here: a handle that is there
// is taken as written.
StandardStream look_at_stream(DWORD which) {
  StandardStream stream;
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return stream;
  stream.identity = disk_identity(handle);
  DWORD mode = 0;
  stream.terminal = GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode) != 0;
  stream.written = true;
  return stream;
}

// Whether `path` names a device where a file was meant ("nul.txt": as the
// destination, exit 0 and nothing written anywhere; as the source, an
// empty read, or a wait on a serial line for "aux.log"). Refused before
// it is opened, as either file.
std::optional<OpenError> refused_as_device(const char* path) {
  try {
    const std::optional<std::wstring> name = wide_name(path);
    if (name && names_a_device_by_mistake(units_of(*name))) return OpenError::cannot_open;
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return OpenError::out_of_memory;
  }
}

// Why the destination's name must not be given to the system, before it is
// opened: a device where a file was meant, or a stream of the source
// ("in.log:side", and "in.log::$DATA", the source itself). Missing for any
// other name.
template <typename IsSource>
std::optional<OpenError> refused_by_name(const char* path, const IsSource& is_source) {
  if (const std::optional<OpenError> device = refused_as_device(path)) return device;
  try {
    const std::optional<std::wstring> name = wide_name(path);
    if (!name) return std::nullopt;
    const std::u16string_view units = units_of(*name);
    if (const std::optional<std::size_t> stream = stream_part_of(units)) {
      const std::string host = wtf8_from_utf16(units.substr(0, *stream));
      if (!host.empty() && is_source(identity_of_name(host.c_str()))) {
        return OpenError::same_as_source;
      }
    }
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return OpenError::out_of_memory;
  }
}

// A handle of its own on the standard handle `which`; invalid, the reason
// set, when the process has none there.
Handle duplicate_of_standard(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return Handle();
  }
  HANDLE duplicate = INVALID_HANDLE_VALUE;
  const HANDLE process = GetCurrentProcess();
  if (!DuplicateHandle(process, handle, process, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(duplicate);
}

// A handle of its own on standard output's file when `path` names that
// file, else none. Opening it apart would fail for sharing (the shell's
// handle is writing it) or, where it opened, empty what `>>` keeps; the
// shell did what `>` or `>>` asks before the run began.
Handle standard_outputs_handle(const char* path, const StandardStream& standard_output) {
  if (!standard_output.written || !standard_output.identity) return Handle();
  const std::optional<FileIdentity> named = identity_of_name(path);
  if (!named || !one_file(*named, *standard_output.identity)) return Handle();
  return duplicate_of_standard(STD_OUTPUT_HANDLE);
}

// The destination written through `shared`, a duplicate of standard
// output's handle: one file position, so the output goes where the shell
// left it and a message on standard output after it follows by itself.
// `path` names standard output's file, or is null where the destination
// was named "-" (a file, a pipe or the console; its volume unknown).
Opened<DestinationFile> through_standard_output(Handle shared, const char* path) {
  Opened<DestinationFile> opened;
  try {
    const bool disk = GetFileType(shared.get()) == FILE_TYPE_DISK;
    auto destination = std::make_unique<WindowsDestination>(std::move(shared), false);
    destination->set_place({disk, disk && path != nullptr ? on_ram_disk(path) : std::nullopt});
    opened.file = std::move(destination);
  } catch (const std::bad_alloc&) {
    opened.error = OpenError::out_of_memory;
  }
  return opened;
}

}  // namespace

// A write to a pipe whose reader closed its end: ERROR_NO_DATA while the
// pipe is being closed, ERROR_BROKEN_PIPE once it is.
bool reader_went_away(SystemError error) {
  return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
}

// In the system's UTF-16, as UTF-8: the ANSI text of FormatMessageA is in
// a code page that the console (written in UTF-16) and a UTF-8 log both
// show as other letters.
void describe_system_error(SystemError error, char* text, std::size_t size) {
  if (size == 0) return;
  if (error == kDeviceByMistake) {
    std::snprintf(text, size,
                  "the name is a device's (NUL, CON, PRN, AUX, COM1-9, LPT1-9), "
                  "with or without an extension, not a file");
    return;
  }
  wchar_t wide[512];
  DWORD made =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(error), 0, wide, sizeof wide / sizeof wide[0], nullptr);
  // Windows ends its texts in a full stop and CR LF; the line has its own end.
  while (made != 0 && (wide[made - 1] == L'\r' || wide[made - 1] == L'\n' ||
                       wide[made - 1] == L'.' || wide[made - 1] == L' ')) {
    --made;
  }
  std::string utf8;
  try {
    utf8 = wtf8_from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(wide), made));
  } catch (const std::bad_alloc&) {
    made = 0;
  }
  if (made == 0) {
    std::snprintf(text, size, "error %lu", static_cast<unsigned long>(error));
    return;
  }
  // Cut, where it must be, before a character rather than inside one.
  std::size_t length = std::min(utf8.size(), size - 1);
  while (length != 0 && length < utf8.size() &&
         (static_cast<unsigned char>(utf8[length]) & 0xC0) == 0x80) {
    --length;
  }
  std::copy_n(utf8.data(), length, text);
  text[length] = '\0';
}

StandardStream look_at_standard_output() {
  return look_at_stream(STD_OUTPUT_HANDLE);
}

StandardStream look_at_standard_error() {
  return look_at_stream(STD_ERROR_HANDLE);
}

std::optional<FileIdentity> identity_of_name(const char* path) {
  // A device named by mistake is no file to look at, and opening it to
  // look may wait on its line.
  if (refused_as_device(path)) return std::nullopt;
  // "-" is the source's name for standard input, and the only name looked
  // at here that is not opened as a destination.
  if (names_a_standard_stream(path)) return disk_identity(GetStdHandle(STD_INPUT_HANDLE));
  Handle probe = open_by_name(path, 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!probe.valid()) return std::nullopt;
  return disk_identity(probe.get());
}

// Handles have no per-process limit a run could meet.
SystemError can_have_descriptors_for_a_run() {
  return 0;
}

void move_standard_output_to_end() {
  std::fflush(stdout);
  (void)_lseeki64(_fileno(stdout), 0, SEEK_END);
}

// Nothing is mapped here: the choice has nothing to choose.
Opened<SourceFile> open_source_file(const char* path, MappingChoice) {
  Opened<SourceFile> opened;
  if (const std::optional<OpenError> refused = refused_as_device(path)) {
    opened.error = *refused;
    if (*refused == OpenError::cannot_open) opened.reason = kDeviceByMistake;
    return opened;
  }
  opened.error = OpenError::cannot_open;
  // Shared for writing too, so that the destination can be opened beside it
  // and compared with it. Standard input ("-") is read through a handle of
  // its own, as any handle of its kind: a pipe or the console to its end, a
  // file from its start, as Linux reopens one named /dev/stdin.
  Handle handle =
      names_a_standard_stream(path)
          ? duplicate_of_standard(STD_INPUT_HANDLE)
          : open_by_name(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
  if (!handle.valid()) {
    opened.reason = static_cast<SystemError>(GetLastError());
    return opened;
  }
  DWORD attributes = 0;
  const bool disk = GetFileType(handle.get()) == FILE_TYPE_DISK;
  if (disk && !attributes_of(handle.get(), attributes)) {
    opened.reason = static_cast<SystemError>(GetLastError());
    return opened;
  }
  const std::optional<FileIdentity> identity = disk_identity(handle.get());
  // A file the same-file guard could not tell from another is not read.
  if (disk && !identity) return opened;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    opened.reason = ERROR_DIRECTORY;
    return opened;
  }
  LARGE_INTEGER size{};
  if (!disk || !GetFileSizeEx(handle.get(), &size)) size.QuadPart = 0;
  try {
    opened.file = std::make_unique<WindowsSource>(std::move(handle), identity, disk,
                                                  static_cast<std::uint64_t>(size.QuadPart));
    opened.error = OpenError::none;
  } catch (const std::bad_alloc&) {
    opened.error = OpenError::out_of_memory;
  }
  return opened;
}

Opened<DestinationFile> open_destination_file(const char* path, const SourceFile& source,
                                              const StandardStream& standard_output) {
  Opened<DestinationFile> opened;
  opened.error = OpenError::cannot_open;
  const std::optional<FileIdentity> source_identity = source.identity();
  const auto is_source = [&](const std::optional<FileIdentity>& identity) {
    return source_identity && identity && same_file(*source_identity, *identity);
  };
  // "-" is standard output: written through its handle, whatever it is.
  // Standard output open on the source was refused before this.
  if (names_a_standard_stream(path)) {
    Handle shared = duplicate_of_standard(STD_OUTPUT_HANDLE);
    if (!shared.valid()) {
      opened.reason = static_cast<SystemError>(GetLastError());
      return opened;
    }
    return through_standard_output(std::move(shared), nullptr);
  }
  // A name that must not reach the system is refused before any look at it
  // (a device's open may wait on its line).
  if (const std::optional<OpenError> refused = refused_by_name(path, is_source)) {
    opened.error = *refused;
    if (*refused == OpenError::cannot_open) opened.reason = kDeviceByMistake;
    return opened;
  }
  // Look before opening for writing: an existing file that is the source
  // under another name is refused untouched.
  if (is_source(identity_of_name(path))) {
    opened.error = OpenError::same_as_source;
    return opened;
  }
  if (Handle shared = standard_outputs_handle(path, standard_output); shared.valid()) {
    return through_standard_output(std::move(shared), path);
  }
  Handle handle =
      open_by_name(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!handle.valid()) {
    opened.reason = static_cast<SystemError>(GetLastError());
    return opened;
  }
  const bool disk = GetFileType(handle.get()) == FILE_TYPE_DISK;
  const std::optional<FileIdentity> identity = disk_identity(handle.get());
  if (disk) {
    if (!identity || is_source(identity)) {
      if (identity) opened.error = OpenError::same_as_source;
      if (!identity) opened.reason = static_cast<SystemError>(GetLastError());
      return opened;
    }
    if (!SetEndOfFile(handle.get())) {
      opened.reason = static_cast<SystemError>(GetLastError());
      return opened;
    }
  }
  // Standard output's own file is opened on its own here: a message there
  // goes after the output.
  const bool standard_outputs_file =
      identity && standard_output.identity && one_file(*identity, *standard_output.identity);
  try {
    auto destination =
        std::make_unique<WindowsDestination>(std::move(handle), standard_outputs_file);
    destination->set_place({disk, disk ? on_ram_disk(path) : std::nullopt});
    opened.file = std::move(destination);
    opened.error = OpenError::none;
  } catch (const std::bad_alloc&) {
    opened.error = OpenError::out_of_memory;
  }
  return opened;
}

}  // namespace relinx
