// The file layer on POSIX systems: plain file descriptors, with every read
// and write retried on EINTR and short counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_io.hpp"

namespace relinx {
namespace {

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

class PosixSource final : public SourceFile {
 public:
  PosixSource(int fd, const struct stat& st)
      : fd_(fd),
        identity_(identity_of(st)),
        regular_(S_ISREG(st.st_mode)),
        size_(regular_ ? static_cast<std::uint64_t>(st.st_size) : 0) {}
  ~PosixSource() override { ::close(fd_); }

  std::ptrdiff_t read(char* dst, std::size_t capacity) override {
    for (;;) {
      const ssize_t got = ::read(fd_, dst, capacity);
      if (got >= 0) return got;
      if (errno != EINTR) return -1;
    }
  }

  bool can_reread() const override { return regular_; }

  bool read_at(std::uint64_t offset, char* dst, std::size_t size) override {
    while (size != 0) {
      const ssize_t got = ::pread(fd_, dst, size, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      dst += got;
      size -= static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
    return true;
  }

  FileIdentity identity() const override { return identity_; }
  std::uint64_t size() const override { return size_; }

 private:
  int fd_;
  FileIdentity identity_;
  bool regular_;
  std::uint64_t size_;
};

class PosixDestination final : public DestinationFile {
 public:
  explicit PosixDestination(int fd) : fd_(fd) {}
  ~PosixDestination() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool write(const char* src, std::size_t size) override {
    if (failed_) return false;
    while (size != 0) {
      const ssize_t put = ::write(fd_, src, size);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        failed_ = true;
        return false;
      }
      src += put;
      size -= static_cast<std::size_t>(put);
    }
    return true;
  }

  bool close() override {
    const int fd = fd_;
    fd_ = -1;
    // After a failed close the descriptor is gone on Linux; never retry it.
    return ::close(fd) == 0 && !failed_;
  }

 private:
  int fd_;
  bool failed_ = false;
};

}  // namespace

bool standard_error_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

std::unique_ptr<SourceFile> open_source_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  if (S_ISREG(st.st_mode)) {
    // The file is read once, front to back: ask for aggressive read-ahead.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  return std::make_unique<PosixSource>(fd, st);
}

std::unique_ptr<DestinationFile> open_destination_file(const char* path, const SourceFile& source,
                                                       DestinationError& error) {
  // The source reached through another name (a link, another spelling)
  // would be emptied before it is read.
  struct stat st {};
  if (::stat(path, &st) == 0 && S_ISREG(st.st_mode) && identity_of(st) == source.identity()) {
    error = DestinationError::same_as_source;
    return nullptr;
  }
  // Open without O_TRUNC and compare again, so that a file swapped in
  // between the two looks is still caught before it is emptied.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = DestinationError::cannot_open;
    return nullptr;
  }
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    error = DestinationError::cannot_open;
    return nullptr;
  }
  if (S_ISREG(st.st_mode)) {
    if (identity_of(st) == source.identity()) {
      ::close(fd);
      error = DestinationError::same_as_source;
      return nullptr;
    }
    // Only a file with something in it is emptied: on ext4, truncating even
    // an empty file to 0 makes close() start writing the whole new content
    // back (the replace-by-truncate safeguard), which a fresh file is spared.
    if (st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
      ::close(fd);
      error = DestinationError::cannot_open;
      return nullptr;
    }
  }
  error = DestinationError::none;
  return std::make_unique<PosixDestination>(fd);
}

}  // namespace relinx
