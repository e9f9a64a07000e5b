// SPDX-License-Identifier: MIT
// A floor for the benchmark: the least a tool can do to look at every byte
// of a file where the page cache holds it. Maps the file in 4 MiB windows,
// populates each with one madvise(MADV_POPULATE_READ) (faulting page by
// page instead cost about twice as much where it was measured), scans it
// with memchr for a byte that never occurs, and unmaps it.
//
//   mapped_scan FILE [BYTE]   BYTE is a number, 255 unless given
//
// Prints nothing and exits 0; exits 1 with a message when the file cannot be
// opened, mapped or populated (MADV_POPULATE_READ needs Linux 5.14), 2 when
// BYTE occurs in it, so that a wrong floor is never mistaken for a fast one.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: mapped_scan FILE [BYTE]\n", stderr);
    return 1;
  }
  const int byte = argc == 3 ? std::atoi(argv[2]) : 255;
  const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  constexpr std::size_t kWindow = std::size_t{4} << 20;
  const auto size = static_cast<std::size_t>(st.st_size);
  for (std::size_t offset = 0; offset < size; offset += kWindow) {
    const std::size_t length = size - offset < kWindow ? size - offset : kWindow;
    void* window = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(offset));
    if (window == MAP_FAILED) {
      std::perror("mmap");
      return 1;
    }
    if (madvise(window, length, MADV_POPULATE_READ) != 0) {
      std::perror("madvise(MADV_POPULATE_READ)");
      return 1;
    }
    if (std::memchr(window, byte, length) != nullptr) {
      std::fprintf(stderr, "mapped_scan: byte %d occurs in %s\n", byte, argv[1]);
      return 2;
    }
    munmap(window, length);
  }
  close(fd);
  return 0;
}
