#include "output_buffer.hpp"

#include <gtest/gtest.h>

#include "memory_io.hpp"

namespace relinx {
namespace {

TEST(OutputBuffer, KeepsOrderAcrossSmallAndLargeAppends) {
  testing::StringSink sink;
  OutputBuffer out(sink, 4);
  out.append("ab", 2);
  out.append("cdefghij", 8);  // larger than the buffer: goes around it
  out.append("k", 1);
  EXPECT_EQ(sink.data, "abcdefghij");
  EXPECT_TRUE(out.flush());
  EXPECT_EQ(sink.data, "abcdefghijk");
}

TEST(OutputBuffer, DropsEverythingAfterAFailedWrite) {
  testing::StringSink sink(3);
  OutputBuffer out(sink, 2);
  out.append("ab", 2);
  out.append("cd", 2);
  out.append("ef", 2);
  EXPECT_FALSE(out.flush());
  EXPECT_TRUE(out.failed());
  EXPECT_EQ(sink.data, "abc");
}

}  // namespace
}  // namespace relinx
