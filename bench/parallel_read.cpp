// SPDX-License-Identifier: MIT
// A floor for the benchmark: the least any reader does to bring every byte
// of a file out of the page cache on N cores. N threads of one process each
// read one of N equal ranges of the file with pread() into a 256 KiB buffer
// of its own, and look at nothing. One process, so that the figure holds no
// process start-up beyond one (N `dd` processes paid N of them).
//
//   parallel_read FILE THREADS [DEST]
//
// With DEST, each thread writes what it read into DEST at the same offset
// (pwrite), DEST emptied first and made as long as FILE: the floor for N
// threads copying a file into one destination.
//
// Prints nothing and exits 0; exits 1 with a message when a file cannot be
// opened, read or written, or a thread cannot be had, so that a failed floor
// is never mistaken for a fast one.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kBuffer = std::size_t{256} << 10;

struct Range {
  int from;
  int into;  // -1: read only
  off_t start;
  off_t end;
  const char* failed = nullptr;  // the call that failed, if one did
  int error = 0;
};

void* copy_range(void* arg) {
  Range& range = *static_cast<Range*>(arg);
  char* const buffer = static_cast<char*>(std::malloc(kBuffer));
  if (buffer == nullptr) {
    range.failed = "malloc";
    range.error = ENOMEM;
    return nullptr;
  }
  for (off_t at = range.start; at < range.end;) {
    const std::size_t want = static_cast<std::size_t>(
        range.end - at < static_cast<off_t>(kBuffer) ? range.end - at : kBuffer);
    const ssize_t got = ::pread(range.from, buffer, want, at);
    if (got <= 0) {
      range.failed = "pread";
      range.error = got == 0 ? EIO : errno;  // the file is shorter than it was
      break;
    }
    if (range.into >= 0) {
      for (ssize_t put = 0; put < got;) {
        const ssize_t wrote =
            ::pwrite(range.into, buffer + put, static_cast<std::size_t>(got - put), at + put);
        if (wrote < 0) {
          range.failed = "pwrite";
          range.error = errno;
          std::free(buffer);
          return nullptr;
        }
        put += wrote;
      }
    }
    at += got;
  }
  std::free(buffer);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || std::atoi(argv[2]) < 1) {
    std::fputs("usage: parallel_read FILE THREADS [DEST]\n", stderr);
    return 1;
  }
  const int threads = std::atoi(argv[2]);
  const int from = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (from < 0 || ::fstat(from, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  int into = -1;
  if (argc == 4) {
    into = ::open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (into < 0 || ::ftruncate(into, st.st_size) != 0) {
      std::perror(argv[3]);
      return 1;
    }
  }
  // Equal ranges, each a whole number of buffers but the last.
  const off_t size = st.st_size;
  const off_t blocks = (size + static_cast<off_t>(kBuffer) - 1) / static_cast<off_t>(kBuffer);
  const off_t each = (blocks + threads - 1) / threads * static_cast<off_t>(kBuffer);
  std::vector<Range> ranges;
  for (int i = 0; i < threads; ++i) {
    const off_t start = each * i < size ? each * i : size;
    const off_t end = start + each < size ? start + each : size;
    ranges.push_back(Range{from, into, start, end});
  }
  std::vector<pthread_t> started(ranges.size());
  // The first range is this thread's own.
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (const int error = pthread_create(&started[i], nullptr, copy_range, &ranges[i])) {
      std::fprintf(stderr, "parallel_read: pthread_create: %s\n", std::strerror(error));
      return 1;
    }
  }
  copy_range(&ranges[0]);
  int status = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i != 0) pthread_join(started[i], nullptr);
    if (ranges[i].failed != nullptr) {
      std::fprintf(stderr, "parallel_read: %s: %s\n", ranges[i].failed,
                   std::strerror(ranges[i].error));
      status = 1;
    }
  }
  if (into >= 0 && ::close(into) != 0) {
    std::perror(argv[3]);
    status = 1;
  }
  return status;
}
