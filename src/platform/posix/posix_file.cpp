// SPDX-License-Identifier: MIT
// The file layer on POSIX systems: plain file descriptors, with every read
// and write retried on EINTR and short counts.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#if defined(__linux__)
#include <linux/fs.h>  // BLKGETSIZE64
#endif

#include "platform/file_io.hpp"
#include "platform/interruption.hpp"
#include "platform/posix/posix_io.hpp"
#include "platform/posix/posix_looks.hpp"
#include "platform/posix/posix_mapping.hpp"
#include "platform/posix/posix_storage.hpp"

namespace relinx {
namespace {

// What the standard stream `fd` is open on. One that is open but could not
// be looked at is not vouched for: it could be the source.
StandardStream look_at_stream(int fd) {
  StandardStream stream;
  struct stat st {};
  if (looks::fstat(fd, &st) != 0) {
    stream.vouched = errno == EBADF;  // closed: nothing is written there
    return stream;
  }
  stream.identity = identity_of_descriptor(fd, st);
  const int flags = looks::fcntl_flags(fd);
  if (flags == -1) stream.vouched = false;
  stream.written = flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
  stream.terminal = ::isatty(fd) == 1;
  return stream;
}

// The folder a spill beside the destination is made in: that of the file
// `destination_path` names, links followed, so that `/dev/stdout` opened
// on `> out` gives out's folder, not /dev. Where the links lead nowhere
// (a pipe), the path up to its last slash. False when it does not fit.
bool destination_folder(const char* destination_path, char* folder, std::size_t capacity) {
  char resolved[PATH_MAX];
  const char* path =
      ::realpath(destination_path, resolved) != nullptr ? resolved : destination_path;
  const char* const slash = std::strrchr(path, '/');
  const std::size_t size = slash == nullptr ? 1 : slash == path ? 1 : slash - path;
  if (size >= capacity) return false;
  std::memcpy(folder, slash == nullptr ? "." : path, size);
  folder[size] = '\0';
  return true;
}

// Where the destination `st` describes, open at `path`, lives: whether the folder
// a spill beside it would be made in is held in memory.
DestinationPlace place_of(const struct stat& st, const char* path) {
  DestinationPlace place;
  place.regular_file = S_ISREG(st.st_mode);
  char folder[PATH_MAX];
  if (place.regular_file && destination_folder(path, folder, sizeof folder)) {
    place.in_memory = folder_in_memory(folder, system_queries());
  }
  return place;
}

std::uint64_t block_device_size(int fd) {
#if defined(BLKGETSIZE64)
  std::uint64_t size = 0;
  if (::ioctl(fd, BLKGETSIZE64, &size) == 0) return size;
#endif
  (void)fd;
  return 0;
}

class PosixSource final : public SourceFile, private SourceViews {
 public:
  PosixSource(Descriptor fd, const struct stat& st, MappingChoice mapping)
      : fd_(std::move(fd)),
        identity_(identity_of_descriptor(fd_.get(), st)),
        // A block device, like a regular file, can be read again at an offset.
        rereadable_(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)),
        size_(S_ISREG(st.st_mode)   ? static_cast<std::uint64_t>(st.st_size)
              : S_ISBLK(st.st_mode) ? block_device_size(fd_.get())
                                    : 0),
        // Scanned in place where that costs less than reading it.
        // Viewed where the plan chooses it, always, or where the probe says
        // so: a file too small to be worth a probe is read.
        mapping_(S_ISREG(st.st_mode) && (mapping == MappingChoice::always || size_ >= kMappableFrom)
                     ? FileMapping::open(fd_.get(), size_)
                     : nullptr),
        probes_(mapping_ != nullptr && mapping == MappingChoice::measure) {}

  std::ptrdiff_t read(char* dst, std::size_t capacity) override {
    if (!ready_to_read()) return interrupted();
    const ssize_t got = retry_on_eintr([&] { return ::read(fd_.get(), dst, capacity); });
    if (got < 0) failed(errno);
    return got >= 0 ? got : -1;
  }

  bool can_reread() const override { return rereadable_; }

  bool read_at(std::uint64_t offset, char* dst, std::size_t size) override {
    if (interruption() != 0) {
      interrupted();
      return false;
    }
    int error = 0;
    if (pread_exactly(fd_.get(), offset, dst, size, &error)) return true;
    if (error != 0) failed(error);
    return false;
  }

  std::ptrdiff_t read_some_at(std::uint64_t offset, char* dst, std::size_t capacity) override {
    if (interruption() != 0) return interrupted();
    const ssize_t got = retry_on_eintr(
        [&] { return ::pread(fd_.get(), dst, capacity, static_cast<off_t>(offset)); });
    if (got < 0) failed(errno);
    return got >= 0 ? got : -1;
  }

  SystemError failure() const override { return failure_.load(std::memory_order_relaxed); }

  bool stopped() const override { return interruption() != 0; }

  bool can_probe_views() const override { return probes_; }
  std::optional<ViewCost> probe_views() override {
    return probes_ ? probe_mapping(fd_.get()) : std::nullopt;
  }
  // Views go through the source, so that a run interrupted by a signal
  // takes no more of them than it reads.
  SourceViews* views() const override {
    return mapping_ ? const_cast<SourceViews*>(static_cast<const SourceViews*>(this)) : nullptr;
  }
  std::ptrdiff_t view(std::uint64_t offset, std::size_t at_least, const char*& data) override {
    if (interruption() != 0) return interrupted();
    return mapping_->view(offset, at_least, data);
  }
  bool guard_views(void (*body)(void*), void* context) override {
    return mapping_->guard_views(body, context);
  }

  std::optional<FileIdentity> identity() const override { return identity_; }
  std::uint64_t size() const override { return size_; }

 private:
  // read_some_at() runs on the reading threads too: the reason is kept
  // atomically, and read once they are done.
  void failed(int error) { failure_.store(error, std::memory_order_relaxed); }

  // A run interrupted by a signal reads no more: every read, view and wait
  // fails as a read error does, after which the engine writes the lines it
  // completed, whole, and ends. -1.
  std::ptrdiff_t interrupted() {
    failed(EINTR);
    return -1;
  }

  // Waits until a read would not wait: at once for a file or a block
  // device, which never wait for ever; for a pipe, a FIFO or a terminal,
  // until it has bytes or its end, or a signal is caught. False when one is.
  bool ready_to_read() const {
    if (interruption() != 0) return false;
    const int alarm = interruption_descriptor();
    if (rereadable_ || alarm < 0) return true;
    pollfd ready[2] = {{fd_.get(), POLLIN, 0}, {alarm, POLLIN, 0}};
    while (::poll(ready, 2, -1) < 0) {
      // Anything but a signal: the read says what is wrong.
      if (errno != EINTR) return true;
      if (interruption() != 0) return false;
    }
    return (ready[1].revents & POLLIN) == 0 && interruption() == 0;
  }

  Descriptor fd_;
  FileIdentity identity_;
  bool rereadable_;
  std::uint64_t size_;
  std::unique_ptr<FileMapping> mapping_;  // null: read
  bool probes_;                           // the plan weighs a probe before viewing
  std::atomic<int> failure_{0};
};

// One past the last line end in `bytes`, the first of which is `parity`
// bytes (0 or 1) past a unit's start in UTF-16: a 0x0A byte, or in UTF-16
// a U+000A unit wholly among them.
std::optional<std::size_t> last_line_end(const char* bytes, std::size_t size, std::size_t parity,
                                         TextForm form) {
  for (std::size_t stop = size; stop != 0;) {
    const void* const found = ::memrchr(bytes, '\n', stop);
    if (found == nullptr) return std::nullopt;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - bytes);
    if (form == TextForm::bytes) return at + 1;
    // The line feed's low byte: first in its unit little-endian, second big-endian.
    const std::size_t in_unit = (at + parity) % 2;
    if (form == TextForm::utf16_le && in_unit == 0 && at + 1 < size && bytes[at + 1] == '\0') {
      return at + 2;
    }
    if (form == TextForm::utf16_be && in_unit == 1 && at >= 1 && bytes[at - 1] == '\0') {
      return at + 1;
    }
    stop = at;
  }
  return std::nullopt;
}

class PosixDestination final : public DestinationFile {
 public:
  PosixDestination(Descriptor fd, const struct stat& st, const char* path,
                   bool message_after_output)
      : fd_(std::move(fd)),
        terminal_(::isatty(fd_.get()) == 1),
        message_after_output_(message_after_output),
        block_device_(S_ISBLK(st.st_mode)),
        regular_file_(S_ISREG(st.st_mode)),
        place_(place_of(st, path)) {
    if (regular_file_) be_able_to_find_line_ends();
  }

  bool write(const char* src, std::size_t size) override {
    if (failed_) return false;
    while (size != 0) {
      const ssize_t put = retry_on_eintr([&] { return ::write(fd_.get(), src, size); });
      if (put <= 0) {
        failed_ = true;
        if (put < 0) failure_ = errno;
        return false;
      }
      if (regular_file_) count_written(src, static_cast<std::size_t>(put));
      src += put;
      size -= static_cast<std::size_t>(put);
    }
    return true;
  }

  // Cuts back to the end of the last whole line the run wrote: never below
  // where the run began, and never past where it wrote. After `1<>` over a
  // longer file the bytes beyond the run's end are the user's and stay;
  // the start of the line in progress, written over the file's own bytes,
  // then stays too, since what it replaced is gone, and the offset goes
  // back to the last whole line, so that what the shell writes next goes
  // over it.
  void writes_utf16(TextForm form) override { form_ = form; }

  void drop_unfinished_line() override {
    if (!regular_file_ || failed_ || start_ < 0 || written_ == 0) return;
    const off_t end = start_ + static_cast<off_t>(written_);
    const off_t whole_end = start_ + static_cast<off_t>(counts_ ? whole_ : read_back_whole());
    if (whole_end < start_ || whole_end == end) return;
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return;
    if (st.st_size <= end && retry_on_eintr([&] { return ::ftruncate(fd_.get(), whole_end); }) != 0)
      return;
    (void)::lseek(fd_.get(), whole_end, SEEK_SET);
  }

  bool close() override {
    // A block device's writes sit in the page cache until written back,
    // where they can still fail (a loop device over a file on a full file
    // system): what close() returns says nothing of that, a sync does. A
    // regular file is closed as cp and dd close it, without a sync.
    if (block_device_ && !failed_ && retry_on_eintr([&] { return ::fsync(fd_.get()); }) != 0) {
      failed_ = true;
      failure_ = errno;
    }
    if (fd_.close()) return !failed_;
    // The write error, when there was one, is the one reported.
    if (!failed_) failure_ = errno;
    return false;
  }
  bool is_terminal() const override { return terminal_; }
  bool message_after_output() const override { return message_after_output_; }
  DestinationPlace place() const override { return place_; }
  SystemError failure() const override { return failure_; }

 private:
  Descriptor fd_;
  bool terminal_;
  bool message_after_output_;
  bool block_device_;
  bool regular_file_;
  // The take-back finds the last line feed the run wrote by reading the
  // file back, which costs nothing while it writes: through the
  // destination's own descriptor where it reads too (`1<>`), else through
  // one opened now to read it (a file opened to write only), while that
  // can be had. Where it cannot (a mode-0200 file, no /proc), the run
  // counts instead: a memrchr over each write.
  void be_able_to_find_line_ends() {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags != -1 && (flags & O_ACCMODE) == O_RDWR) return;
    reader_ = open_file(proc_self_fd(fd_.get()).c_str(), O_RDONLY);
    counts_ = !reader_.valid();
  }

  void count_written(const char* src, std::size_t put) {
    if (written_ == 0) {
      // Where the first bytes went (0, standard output's offset when it
      // is shared, the file's end after `>>`): the offset now less them.
      const off_t after = ::lseek(fd_.get(), 0, SEEK_CUR);
      start_ = after < 0 ? -1 : after - static_cast<off_t>(put);
    }
    if (counts_) {
      // A UTF-16 line feed's two bytes may lie in two writes.
      if (form_ == TextForm::utf16_le && lf_low_at_end_ && src[0] == '\0') whole_ = written_ + 1;
      if (form_ == TextForm::utf16_be && written_ % 2 != 0 && last_byte_ == '\0' &&
          src[0] == '\n') {
        whole_ = written_ + 1;
      }
      if (const std::optional<std::size_t> last = last_line_end(src, put, written_ % 2, form_)) {
        whole_ = written_ + *last;
      }
      lf_low_at_end_ =
          form_ == TextForm::utf16_le && (written_ + put - 1) % 2 == 0 && src[put - 1] == '\n';
      last_byte_ = src[put - 1];
    }
    written_ += put;
  }

  // Of the bytes written, how many lead up to and end with the last line
  // feed among them, read back from their end: 0 where none does, and
  // all of them (nothing is taken back) where they cannot be read.
  std::uint64_t read_back_whole() const {
    const int from = reader_.valid() ? reader_.get() : fd_.get();
    char block[64 * 1024];
    for (std::uint64_t at = written_; at > 0;) {
      std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, at));
      at -= size;
      // UTF-16 is read back in whole units: each block starts an even
      // count of bytes after the run's first (its mark).
      if (form_ != TextForm::bytes && at % 2 != 0) {
        ++at;
        --size;
      }
      if (!pread_exactly(from, static_cast<std::uint64_t>(start_) + at, block, size, nullptr)) {
        return written_;
      }
      if (const std::optional<std::size_t> last = last_line_end(block, size, 0, form_)) {
        return at + *last;
      }
    }
    return 0;
  }

  // For a regular file, where the run's writes began: drop_unfinished_line()
  // takes back no byte before it. -1 where unknown.
  off_t start_ = -1;
  std::uint64_t written_ = 0;  // bytes written from start_
  Descriptor reader_;          // the destination opened again to read it, or none
  bool counts_ = false;        // the file cannot be read back: line ends are counted
  std::uint64_t whole_ = 0;    // counted: of the bytes written, up to the last line feed
  // What the engine writes: bytes, or UTF-16, whose line feed is a U+000A
  // unit at an even count of bytes from start_. Counting UTF-16, whether
  // the last write ended in a line feed's low byte (little-endian), and
  // its last byte (big-endian: a line feed's high byte).
  TextForm form_ = TextForm::bytes;
  bool lf_low_at_end_ = false;
  char last_byte_ = 1;
  DestinationPlace place_;
  bool failed_ = false;
  SystemError failure_ = 0;
};

class TemporarySpill final : public SpillStore {
 public:
  explicit TemporarySpill(Descriptor fd) : fd_(std::move(fd)) {}

  bool write_at(std::uint64_t offset, const char* src, std::size_t size) override {
    while (size != 0) {
      const ssize_t put = retry_on_eintr(
          [&] { return ::pwrite(fd_.get(), src, size, static_cast<off_t>(offset)); });
      if (put <= 0) return false;
      src += put;
      size -= static_cast<std::size_t>(put);
      offset += static_cast<std::uint64_t>(put);
    }
    return true;
  }

  bool read_at(std::uint64_t offset, char* dst, std::size_t size) override {
    int error = 0;
    return pread_exactly(fd_.get(), offset, dst, size, &error);
  }

  void clear() override {
    (void)retry_on_eintr([&] { return ::ftruncate(fd_.get(), 0); });
  }

 private:
  Descriptor fd_;
};

// A file in `folder` that has no name: nobody else can open it, and it goes
// when the process ends, however it ends.
Descriptor open_unnamed_file(const char* folder) {
#if defined(O_TMPFILE)
  return open_file(folder, O_TMPFILE | O_RDWR, 0600);
#else
  const std::size_t size = std::strlen(folder);
  std::unique_ptr<char, decltype(&std::free)> pattern(
      static_cast<char*>(std::malloc(size + sizeof "/.relinx-XXXXXX")), &std::free);
  if (!pattern) return Descriptor();
  std::memcpy(pattern.get(), folder, size);
  std::memcpy(pattern.get() + size, "/.relinx-XXXXXX", sizeof "/.relinx-XXXXXX");
  Descriptor fd(::mkstemp(pattern.get()));
  if (fd.valid()) ::unlink(pattern.get());
  return fd;
#endif
}

// The GNU strerror_r returns its text, perhaps a static one; the POSIX one
// fills the buffer and returns 0.
[[maybe_unused]] const char* strerror_text(const char* said, char* /*text*/) {
  return said;
}
[[maybe_unused]] const char* strerror_text(int said, char* text) {
  return said == 0 ? text : nullptr;
}

// Where a new file named `path` would be made: its folder and its name
// there, those of `path` or of where a dangling link leads, followed as
// open() follows it.
enum class NewFile { made_there, exists, unseen };
NewFile place_of_new_file(const char* path, char* folder, std::size_t capacity, char* leaf,
                          std::size_t leaf_capacity) {
  char name[PATH_MAX];
  if (std::snprintf(name, sizeof name, "%s", path) >= static_cast<int>(sizeof name)) {
    return NewFile::unseen;
  }
  for (int links = 0; links < 40; ++links) {
    struct stat st {};
    const char* const slash = std::strrchr(name, '/');
    const std::size_t size = slash == nullptr ? 1 : slash == name ? 1 : slash - name;
    if (looks::lstat(name, &st) != 0) {
      if (errno != ENOENT) return NewFile::unseen;
      const char* const last = slash == nullptr ? name : slash + 1;
      if (size >= capacity || std::strlen(last) >= leaf_capacity || last[0] == '\0') {
        return NewFile::unseen;
      }
      std::memcpy(folder, slash == nullptr ? "." : name, size);
      folder[size] = '\0';
      std::strcpy(leaf, last);
      return NewFile::made_there;
    }
    if (!S_ISLNK(st.st_mode)) return NewFile::exists;
    char target[PATH_MAX];
    const ssize_t got = looks::readlink(name, target, sizeof target - 1);
    if (got <= 0) return NewFile::unseen;
    target[got] = '\0';
    // A relative target is taken from the link's folder.
    char next[PATH_MAX];
    const int made = target[0] == '/' || slash == nullptr
                         ? std::snprintf(next, sizeof next, "%s", target)
                         : std::snprintf(next, sizeof next, "%.*s/%s",
                                         static_cast<int>(slash - name), name, target);
    if (made < 0 || made >= static_cast<int>(sizeof next)) return NewFile::unseen;
    std::memcpy(name, next, static_cast<std::size_t>(made) + 1);
  }
  return NewFile::unseen;
}

// Whether a file made in the folder open as `folder` could share the
// source's storage: the folder's stack without the folder itself (the
// layers that hold it itself or whole are its own names, an overlay's
// folder beneath; a new file's bytes go into the parts that hold it) is
// the new file's. Decided before anything is made: creating a file inside
// a file system mounted from the source changes the source. The folder is
// looked at through the descriptor the file is then made in, so that the
// folder looked at is the folder written into, whatever is mounted over
// its name meanwhile.
Sharing new_file_sharing(int folder, const FileIdentity& source, Unseen& unseen) {
  struct stat st {};
  FileIdentity around;
  if (looks::fstat(folder, &st) != 0) {
    around.storage.incomplete = around.storage.unseen_elsewhere = true;
  } else {
    around = identity_of_descriptor(folder, st);
  }
  FileIdentity made;
  made.kind = FileIdentity::Kind::regular;
  made.storage.incomplete = around.storage.incomplete;
  made.storage.unseen_elsewhere = around.storage.unseen_elsewhere;
  made.storage.why = around.storage.why;
  for (std::size_t i = 0; i < around.storage.count; ++i) {
    const StorageLayer& layer = around.storage.layers[i];
    if (layer.held == StorageLayer::Held::part) made.storage.layers[made.storage.count++] = layer;
  }
  unseen = unseen_between(source, made);
  // Nothing seen beneath the folder: where its stack was cut short, the new
  // file could be anywhere (the guard fails closed).
  if (made.storage.count == 0) {
    return made.storage.incomplete ? Sharing::unknown : Sharing::apart;
  }
  return storage_sharing(source, made);
}

// Whether the destination open as `fd` (its stat into `st`) is apart from
// the source, as the descriptor says; else why not, in `opened`.
bool looks_apart_from_source(const Descriptor& fd, struct stat& st,
                             const std::optional<FileIdentity>& source_identity,
                             Opened<DestinationFile>& opened) {
  if (!fd.valid() || looks::fstat(fd.get(), &st) != 0) {
    opened.reason = errno;
    return false;
  }
  if (!source_identity) return true;
  const FileIdentity identity = identity_of_descriptor(fd.get(), st);
  if (same_file(*source_identity, identity)) {
    opened.error = OpenError::same_as_source;
    opened.unseen = unseen_between(*source_identity, identity);
    return false;
  }
  return true;
}

Opened<DestinationFile> made(PosixDestination* destination, Opened<DestinationFile> opened) {
  opened.file.reset(destination);
  opened.error = destination ? OpenError::none : OpenError::out_of_memory;
  return opened;
}

// The destination when it is the file standard output has open (named
// /dev/stdout, /dev/fd/1 or by any name of its own): written through a copy
// of standard output's descriptor, never emptied nor opened again. The shell
// did what `>` asks before the run began, and whatever the script wrote
// before went there; `>>`, `1<>` and an append-only file are written as the
// shell opened them, and the shell's offset ends after the output, so that
// the next command writes after it.
Opened<DestinationFile> open_standard_output(const char* path,
                                             const std::optional<FileIdentity>& source_identity) {
  Opened<DestinationFile> opened;
  opened.error = OpenError::cannot_open;
  Descriptor fd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
  struct stat st {};
  // The run refuses a standard output that is the source before it opens
  // the destination; asked again here, on the copy, so that this alone is safe.
  if (!looks_apart_from_source(fd, st, source_identity, opened)) return opened;
  return made(new (std::nothrow) PosixDestination(std::move(fd), st, path, false),
              std::move(opened));
}

}  // namespace

void describe_system_error(SystemError error, char* text, std::size_t size) {
  if (size == 0) return;
  const char* const said = strerror_text(::strerror_r(error, text, size), text);
  if (said == nullptr) {
    std::snprintf(text, size, "error %d", error);
  } else if (said != text) {
    std::snprintf(text, size, "%s", said);
  }
}

bool reader_went_away(SystemError error) {
  return error == EPIPE;
}

StandardStream look_at_standard_output() {
  return look_at_stream(STDOUT_FILENO);
}

StandardStream look_at_standard_error() {
  return look_at_stream(STDERR_FILENO);
}

std::optional<FileIdentity> identity_of_name(const char* path) {
  struct stat st {};
  if (looks::stat(path, &st) != 0) return std::nullopt;
  return identity_of_path(path);
}

SystemError can_have_descriptors_for_a_run() {
  // The source, the destination and its reader, the wake pipe's two ends,
  // a spill, and two the looks at a name hold at once (a folder and a
  // file in it), with all of those open.
  constexpr int kHeldAtOnce = 8;
  int held[kHeldAtOnce];
  int count = 0;
  SystemError error = 0;
  for (; count < kHeldAtOnce; ++count) {
    // A copy of whichever standard descriptor is open: every run has one
    // (the entry gives a closed one /dev/null).
    int fd = -1;
    for (int standard = 0; fd < 0 && standard <= 2; ++standard) {
      fd = ::fcntl(standard, F_DUPFD_CLOEXEC, 0);
      if (fd < 0 && errno != EBADF) break;
    }
    if (fd < 0) {
      error = errno == EBADF ? EMFILE : errno;
      break;
    }
    held[count] = fd;
  }
  for (int i = 0; i < count; ++i) ::close(held[i]);
  return error;
}

void move_standard_output_to_end() {
  std::fflush(stdout);
  (void)::lseek(STDOUT_FILENO, 0, SEEK_END);
}

Opened<SourceFile> open_source_file(const char* path, MappingChoice mapping) {
  Opened<SourceFile> opened;
  opened.error = OpenError::cannot_open;
  Descriptor fd = open_file(path, O_RDONLY);
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    opened.reason = errno;
    return opened;
  }
  if (S_ISDIR(st.st_mode)) {
    opened.reason = EISDIR;
    return opened;
  }
  if (S_ISREG(st.st_mode)) {
    // The file is read once, front to back: ask for aggressive read-ahead.
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  opened.file.reset(new (std::nothrow) PosixSource(std::move(fd), st, mapping));
  opened.error = opened.file ? OpenError::none : OpenError::out_of_memory;
  return opened;
}

Opened<DestinationFile> open_destination_file(const char* path, const SourceFile& source,
                                              const StandardStream& standard_output) {
  Opened<DestinationFile> opened;
  opened.error = OpenError::cannot_open;
  const std::optional<FileIdentity> source_identity = source.identity();
  // Look before opening: the source under another name must not be opened
  // for writing at all (a FIFO would then never end, a file could be cut).
  struct stat st {};
  const bool named = looks::stat(path, &st) == 0;
  if (!named && errno != ENOENT && errno != ENOTDIR) {
    // Neither there nor not there: what cannot be looked at is not opened.
    opened.reason = errno;
    return opened;
  }
  const FileIdentity named_identity = named ? identity_of_path(path) : FileIdentity{};
  if (named && source_identity && same_file(*source_identity, named_identity)) {
    opened.error = OpenError::same_as_source;
    opened.unseen = unseen_between(*source_identity, named_identity);
    return opened;
  }
  Descriptor fd;
  bool opened_there = false;
  if (!named) {
    // A new file is made in the folder looked at, through its descriptor.
    char folder_path[PATH_MAX], leaf[PATH_MAX];
    errno = 0;
    const NewFile place =
        place_of_new_file(path, folder_path, sizeof folder_path, leaf, sizeof leaf);
    if (place == NewFile::unseen) {
      opened.reason = errno != 0 ? errno : ENAMETOOLONG;
      return opened;
    }
    if (place == NewFile::made_there) {
      const Descriptor folder(looks::open(folder_path, O_PATH | O_DIRECTORY));
      if (!folder.valid()) {
        opened.reason = errno;
        return opened;
      }
      if (source_identity &&
          new_file_sharing(folder.get(), *source_identity, opened.unseen) != Sharing::apart) {
        opened.error = OpenError::same_as_source;
        return opened;
      }
      fd = Descriptor(retry_on_eintr([&] {
        return ::openat(folder.get(), leaf, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
      }));
      opened_there = true;
    }
  }
  const bool standard_outputs_file =
      named && standard_output.identity && one_file(*standard_output.identity, named_identity);
  if (standard_outputs_file && standard_output.written) {
    return open_standard_output(path, source_identity);
  }
  // Open without O_TRUNC and compare again, now what the descriptor says:
  // a file swapped in between the two looks, or one file seen through
  // another mount, is still caught before it is emptied.
  if (!opened_there) fd = open_file(path, O_WRONLY | O_CREAT, 0666);
  if (!looks_apart_from_source(fd, st, source_identity, opened)) return opened;
  // Only a file with something in it is emptied: on ext4, truncating even
  // an empty file to 0 makes close() start writing the whole new content
  // back (the replace-by-truncate safeguard), which a fresh file is spared.
  if (S_ISREG(st.st_mode) && st.st_size != 0 &&
      retry_on_eintr([&] { return ::ftruncate(fd.get(), 0); }) != 0) {
    opened.reason = errno;
    return opened;
  }
  return made(new (std::nothrow) PosixDestination(std::move(fd), st, path, standard_outputs_file),
              std::move(opened));
}

std::unique_ptr<SpillStore> open_spill_store(const char* destination_path,
                                             const DestinationPlace& destination) {
  const SpillOrder order = spill_order(destination);
  Descriptor fd;
  for (const SpillFolder folder : {order.first, order.then}) {
    char beside[PATH_MAX];
    if (folder == SpillFolder::destination_folder) {
      if (destination_folder(destination_path, beside, sizeof beside))
        fd = open_unnamed_file(beside);
    } else if (folder == SpillFolder::system_temporary) {
      fd = open_unnamed_file("/var/tmp");
    }
    if (fd.valid()) break;
  }
  if (!fd.valid()) return nullptr;
  return std::unique_ptr<SpillStore>(new (std::nothrow) TemporarySpill(std::move(fd)));
}

}  // namespace relinx
