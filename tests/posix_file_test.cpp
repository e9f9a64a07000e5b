// SPDX-License-Identifier: MIT
// The POSIX file layer's reads at an offset, on a file shorter than asked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/file_io.hpp"

namespace relinx {
namespace {

namespace fs = std::filesystem;

// A re-read past the end of a file that shrank must fail, not wait for
// bytes that will never come: the engine then ends with a read error.
TEST(PosixSource, ReadAtPastTheEndFails) {
  const fs::path file = fs::temp_directory_path() / ("relinx-read-at-" + std::to_string(getpid()));
  std::ofstream(file, std::ios::binary) << "0123456789";
  bool out_of_memory = false;
  const auto source = open_source_file(file.c_str(), out_of_memory);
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

}  // namespace
}  // namespace relinx
