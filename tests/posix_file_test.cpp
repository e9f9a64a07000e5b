// SPDX-License-Identifier: MIT
// The POSIX file layer's reads at an offset, on a file shorter than asked,
// the mapping probe on a file cut short under it, and what the probe and
// the mapped windows make of each answer populating can give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/file_io.hpp"
#include "platform/posix/posix_mapping.hpp"

namespace relinx {
namespace {

namespace fs = std::filesystem;

// A re-read past the end of a file that shrank must fail, not wait for
// bytes that will never come: the engine then ends with a read error.
TEST(PosixSource, ReadAtPastTheEndFails) {
  const fs::path file = fs::temp_directory_path() / ("relinx-read-at-" + std::to_string(getpid()));
  std::ofstream(file, std::ios::binary) << "0123456789";
  const auto source = open_source_file(file.c_str()).file;
  ASSERT_NE(source, nullptr);
  char buf[16] = {};
  EXPECT_TRUE(source->read_at(2, buf, 8));
  EXPECT_EQ(std::string(buf, 8), "23456789");
  struct Range {
    std::uint64_t offset;
    std::size_t size;
  };
  for (const Range range : {Range{5, 10}, Range{10, 1}, Range{100, 4}}) {
    SCOPED_TRACE("offset " + std::to_string(range.offset) + ", " + std::to_string(range.size) +
                 " bytes");
    // In a child with an alarm, so that a read that loops at the end fails
    // the test in seconds instead of hanging it.
    EXPECT_EXIT(
        {
          alarm(10);
          std::exit(source->read_at(range.offset, buf, range.size) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }
  fs::remove(file);
}

// The probe that weighs mapping against reading maps the file's first
// kProbeBytes, then reads the next. A file cut short after it was opened leaves mapped
// pages with nothing behind them, whose touch raises SIGBUS: the probe must
// then say "no answer", never end the process. The cut is made over and
// over on a second thread while the probe runs, so the fault lands inside
// the probe's scan on some rounds; with the probe unguarded this test
// binary dies of SIGBUS.
TEST(MappingProbe, SurvivesAFileCutShortUnderIt) {
  if (const char* emulator = std::getenv("RELINX_TEST_EMULATOR"); emulator && *emulator) {
    GTEST_SKIP() << "qemu-user does not hand a guest's SIGBUS on a cut mapping to its handler";
  }
  const fs::path file = fs::temp_directory_path() / ("relinx-probe-" + std::to_string(getpid()));
  const std::size_t size = 4 * kProbeBytes + 4096;
  std::ofstream(file, std::ios::binary) << std::string(size, 'x');
  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::thread cutter([&] {
    while (!stop.load()) {
      (void)::ftruncate(fd, 1000);
      (void)::ftruncate(fd, static_cast<off_t>(size));
      // Whole for about as long as a probe takes, so that most rounds read
      // the file whole and map it before the next cut.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(400);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
  });
  int answered = 0;
  for (int round = 0; round < 2000; ++round) {
    if (probe_mapping(fd)) ++answered;
  }
  stop = true;
  cutter.join();
  ::close(fd);
  fs::remove(file);
  // Some rounds find the file whole, some cut: both are fine, as long as
  // the process is still here to count them.
  EXPECT_LE(answered, 2000);
}

// A file of `size` bytes of 'x' for the duration of a test.
struct TempFile {
  explicit TempFile(std::size_t size, const char* name) {
    path = fs::temp_directory_path() / (name + std::to_string(getpid()));
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    fd = ::open(path.c_str(), O_RDONLY);
  }
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    fs::remove(path);
  }
  fs::path path;
  int fd = -1;
};

// Populating that fails with `kError` from its `kFrom`-th call on (0: every
// call), and counts the calls.
std::atomic<int> populate_calls{0};
template <int kError, int kFrom>
int failing_populate(const char* at, std::size_t length) {
  const int call = populate_calls++;
  if (call < kFrom) return populate_read(at, length);
  return kError;
}

// A probe round whose populating failed is no measure: the probe answers
// nothing, whichever round it was, and the plan then reads.
TEST(MappingProbe, APopulateThatFailsIsNoAnswer) {
  TempFile file(4 * kProbeBytes + 4096, "relinx-probe-fails-");
  ASSERT_GE(file.fd, 0);
  ASSERT_TRUE(probe_mapping(file.fd)) << "populating works here, or nothing below tests anything";
  populate_calls = 0;
  EXPECT_FALSE(probe_mapping(file.fd, &failing_populate<EFAULT, 0>));
  populate_calls = 0;
  EXPECT_FALSE(probe_mapping(file.fd, &failing_populate<ENOMEM, 1>));
  EXPECT_EQ(populate_calls.load(), 2) << "both rounds ran";
  // Too short for both rounds: no answer either.
  TempFile short_file(3 * kProbeBytes, "relinx-probe-short-");
  EXPECT_FALSE(probe_mapping(short_file.fd));
}

// What a mapped window's populating says decides the view: no memory for
// its pages reads from there on (kNoView, the read position at the last
// view's end), a file cut short is a read error, and a kernel without
// populating (EINVAL) maps on, its pages faulting in as they are touched.
TEST(FileMapping, EachAnswerOfPopulatingGivesItsView) {
  TempFile file(64 * 1024, "relinx-mapping-");
  ASSERT_GE(file.fd, 0);
  struct Case {
    const char* name;
    Populate populate;
    std::ptrdiff_t view;  // what view() gives, the whole file when positive
  };
  const Case cases[] = {
      {"populated", &populate_read, 64 * 1024},
      {"no memory for the pages: read", &failing_populate<ENOMEM, 0>, SourceViews::kNoView},
      {"the file cut short: a read error", &failing_populate<EFAULT, 0>, -1},
      {"no populating in this kernel: faulted in", &failing_populate<EINVAL, 0>, 64 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::lseek(file.fd, 123, SEEK_SET), 123);
    const auto mapping = FileMapping::open(file.fd, 64 * 1024, c.populate);
    ASSERT_NE(mapping, nullptr);
    const char* data = nullptr;
    EXPECT_EQ(mapping->view(0, 1, data), c.view);
    if (c.view > 0) {
      EXPECT_EQ(data[0], 'x');
      EXPECT_EQ(data[c.view - 1], 'x');
    }
    if (c.view == SourceViews::kNoView) {
      EXPECT_EQ(::lseek(file.fd, 0, SEEK_CUR), 0);
    }
  }
}

}  // namespace
}  // namespace relinx
