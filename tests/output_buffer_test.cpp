// SPDX-License-Identifier: MIT
#include "engine/output_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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

// Bytes that may vanish under the copy (views): a buffer handed on in the
// middle of a copy holds whole lines only, as the line ends told say, and
// what follows moves to the next buffer; a line longer than a buffer still
// goes on in pieces, since no buffer can hold it. Each line's end is told
// before its last piece is appended, as the line rewriter tells it.
TEST(OutputBuffer, HandsOnOnlyWholeLinesWhenCopyingAlways) {
  // Lines of at most 4 bytes, but one of 14; a line feed a piece at most.
  const std::string_view pieces[] = {"ab",      "\ncd",     "e\nf", "\ng", "h\ni",
                                     "jklmnop", "qrstu\nv", "w\n",  "x",   "\n"};
  for (const std::size_t capacity : {std::size_t{4}, std::size_t{5}, std::size_t{8}}) {
    SCOPED_TRACE("buffer of " + std::to_string(capacity));
    struct Lines final : ByteSink {
      bool write(const char* src, std::size_t size) override {
        const std::string_view bytes(src, size);
        // Ends at a line's end, or is all of one line longer than a buffer.
        whole = whole && (bytes.back() == '\n' || bytes.find('\n') == bytes.npos);
        data.append(bytes);
        return true;
      }
      bool whole = true;
      std::string data;
    } sink;
    std::vector<char> storage(capacity);
    OutputBuffer out(sink, storage.data(), capacity);
    out.copy_always();
    std::string all;
    for (const std::string_view piece : pieces) {
      if (const std::size_t lf = piece.find('\n'); lf != piece.npos) {
        out.line_ends_at(out.appended() + lf + 1);
      }
      out.append(piece);
      all += piece;
    }
    EXPECT_TRUE(out.flush());
    EXPECT_EQ(sink.data, all);
    EXPECT_TRUE(sink.whole) << sink.data;
  }
}

}  // namespace
}  // namespace relinx
