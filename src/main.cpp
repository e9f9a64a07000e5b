// SPDX-License-Identifier: MIT
#include <csignal>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "run.hpp"

#ifdef _WIN32
#include "platform/wide_text.hpp"

// Windows passes the command line as UTF-16. The C runtime's narrow argv is
// a copy of it in the ANSI code page, which turns every character outside
// that page into '?' or a look-alike letter: a file that cannot be named, a
// text that matches lines nobody asked for. So the entry is wmain (linked
// with -municode): the C runtime splits the same command line by the same
// rules as for main (__wgetmainargs beside __getmainargs, both msvcrt.dll's
// own), and only the conversion to bytes is ours. Paths become WTF-8, which
// the file layer turns back into the very same UTF-16 for CreateFileW;
// texts become the UTF-8 bytes of what was typed, whatever the code page.
int wmain(int argc, wchar_t** argv) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  relinx::RunSettings settings;
  relinx::ArgumentBytes bytes;
  std::vector<const char*> pointers;
  try {
    std::vector<std::u16string_view> units;
    for (int i = 0; i < argc; ++i) {
      units.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
    }
    bytes = relinx::arguments_from_utf16(units);
    if (bytes.text_not_unicode) settings.argument_fault = relinx::ArgumentFault::text_not_unicode;
    for (const std::string& argument : bytes.arguments) pointers.push_back(argument.c_str());
    pointers.push_back(nullptr);
  } catch (const std::bad_alloc&) {
    settings.argument_fault = relinx::ArgumentFault::out_of_memory;
    return relinx::run(argc, nullptr, settings);
  }
  return relinx::run(argc, pointers.data(), settings);
}

#else

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A standard descriptor the caller closed (`>&-`) would be taken by the
// first file the run opens: the source would then "be" standard output, or
// the banner would go into the destination. Each closed one is given
// /dev/null before anything else is opened, in order, so that the lowest
// free descriptor is the one wanted; where /dev/null cannot be opened (a
// bare chroot), a pipe's end with nothing at the other: reads find its end,
// writes fail.
void fill_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const bool read_end = fd == STDIN_FILENO;
    int filler = ::open("/dev/null", read_end ? O_RDONLY : O_WRONLY);
    int ends[2];
    if (filler == -1 && ::pipe(ends) == 0) {
      filler = ends[read_end ? 0 : 1];
      (void)::close(ends[read_end ? 1 : 0]);
    }
    if (filler == -1 || filler == fd) continue;
    (void)::dup2(filler, fd);
    (void)::close(filler);
  }
}

}  // namespace

int main(int argc, char** argv) {
  fill_closed_standard_descriptors();
#ifdef SIGPIPE
  // A destination whose reader went away must fail the write with EPIPE and
  // end in a message, not kill the process silently.
  std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef SIGXFSZ
  // Likewise a write past the file-size limit (ulimit -f): it fails with
  // EFBIG, and what fitted stays.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  return relinx::run(argc, argv);
}

#endif
