// SPDX-License-Identifier: MIT
#include "engine/output_buffer.hpp"

#include <gtest/gtest.h>

#include "memory_io.hpp"

namespace relinx {
namespace {

TEST(OutputBuffer, KeepsOrderAcrossSmallAndLargeAppends) {
  testing::StringSink sink;
  char storage[4];
  OutputBuffer out(sink, storage, sizeof storage);
  out.append("ab", 2);
  out.append("cdefghij", 8);  // larger than the buffer: goes around it
  out.append("k", 1);
  EXPECT_EQ(sink.data, "abcdefghij");
  EXPECT_TRUE(out.flush());
  EXPECT_EQ(sink.data, "abcdefghijk");
}

TEST(OutputBuffer, DropsEverythingAfterAFailedWrite) {
  testing::StringSink sink(3);
  char storage[2];
  OutputBuffer out(sink, storage, sizeof storage);
  out.append("ab", 2);
  out.append("cd", 2);
  out.append("ef", 2);
  EXPECT_FALSE(out.flush());
  EXPECT_TRUE(out.failed());
  EXPECT_EQ(sink.data, "abc");
}

// A sink that refuses one write and would take the ones after it: once a
// write has failed, a later write would leave a hole in the output.
class FailsOnce final : public ByteSink {
 public:
  bool write(const char* src, std::size_t size) override {
    ++calls;
    if (calls == 2) return false;
    data.append(src, size);
    return true;
  }
  int calls = 0;
  std::string data;
};

TEST(OutputBuffer, CallsAFailedSinkNeverAgain) {
  for (const std::size_t later : {std::size_t{1}, std::size_t{3}, std::size_t{10}}) {
    SCOPED_TRACE("later append of " + std::to_string(later));
    FailsOnce sink;
    char storage[3];
    OutputBuffer out(sink, storage, sizeof storage);
    out.append("abc", 3);
    out.append("def", 3);  // writes "abc" (accepted), then "def" (refused)
    out.append("g", 1);
    out.append(std::string(later, 'x'));
    out.append_short("yz");
    EXPECT_FALSE(out.flush());
    EXPECT_FALSE(out.flush());
    EXPECT_EQ(sink.calls, 2);
    EXPECT_EQ(sink.data, "abc");
  }
}

}  // namespace
}  // namespace relinx
