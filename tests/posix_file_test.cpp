// SPDX-License-Identifier: MIT
// The POSIX file layer's reads at an offset, on a file shorter than asked,
// and the mapping probe on a file cut short under it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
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

// The probe that decides between mapping and reading maps the file's first
// 256 KiB after reading them. A file cut short in between leaves mapped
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
  std::ofstream(file, std::ios::binary) << std::string(512 * 1024, 'x');
  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::thread cutter([&] {
    while (!stop.load()) {
      (void)::ftruncate(fd, 1000);
      (void)::ftruncate(fd, 512 * 1024);
      // Whole for about as long as a probe takes, so that most rounds read
      // the file whole and map it before the next cut.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(40);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
  });
  int answered = 0;
  for (int round = 0; round < 20000; ++round) {
    if (probe_mapping(fd)) ++answered;
  }
  stop = true;
  cutter.join();
  ::close(fd);
  fs::remove(file);
  // Some rounds find the file whole, some cut: both are fine, as long as
  // the process is still here to count them.
  EXPECT_LE(answered, 20000);
}

}  // namespace
}  // namespace relinx
