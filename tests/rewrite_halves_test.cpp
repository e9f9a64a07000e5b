// SPDX-License-Identifier: MIT
// A file rewritten in two halves at once gives what one pass gives, on every path and failure.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "memory_io.hpp"
#include "rewrite_feeds.hpp"
#include "search/kernels.hpp"
#include "test_names.hpp"

namespace relinx {
namespace {

using namespace testing;
using namespace std::string_literals;

TEST(RewriteHalves, BigFilesGiveWhatOnePassGives) {
  const std::size_t size = 40u << 20;
  const auto text = [size](auto line_for) {
    std::string input;
    input.reserve(size + 4096);
    for (std::size_t i = 0; input.size() < size; ++i) input += line_for(i, input.size());
    return input;
  };
  const std::string pad(90, '.');
  const std::string cases[] = {
      text([&](std::size_t i, std::size_t) {
        return (i % 997 == 0 ? "hit " : "miss") + pad + "\n";
      }),
      text([&](std::size_t i, std::size_t at) {
        return (at > size / 2 || i % 997 == 0 ? "hit " : "miss") + pad + "\n";
      }),
      text([&](std::size_t i, std::size_t at) {
        return (at < (64u << 10) || i % 997 == 0 ? "hit " : "miss") + pad + "\n";
      }),
      text([&](std::size_t i, std::size_t at) {
        return (i % 2 == 0 && at >= (1u << 20) ? "hit " : "miss") +
               std::string(at < (1u << 20) ? 90 : 3 << 20, '.') + "\n";
      }),
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(&input - cases);
    MemorySource source(input);
    StringSink sink;
    ASSERT_EQ(rewrite_lines(source, sink, "hit", "HIT"), RewriteResult::ok);
    EXPECT_TRUE(testing::same_bytes(sink.data, reference_rewrite(input, "hit", "HIT")));
  }
}

// Lines "line N\n", every tenth "line N hit\n".
std::string every_tenth_hits(std::size_t count) {
  return numbered_lines(count, 10);
}

RewriteOptions in_halves(std::size_t second_half_output = 1 << 20) {
  RewriteOptions options{64, 64};
  options.halves_from = 1;
  options.second_half_output = second_half_output;
  options.halves_even_if_dense = true;
  return options;
}

// Waits, up to a few seconds, for another thread to get somewhere.
template <class Ready>
void wait_for(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ready() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// A file that the split reads at offsets only, `opened_size` bytes when it
// was opened: each test says what a read at an offset gives.
struct OffsetSource : ByteSource {
  explicit OffsetSource(std::uint64_t opened_size) : opened(opened_size) {}
  std::ptrdiff_t read(char*, std::size_t) override { return -1; }  // never read in order
  bool can_reread() const override { return true; }
  std::uint64_t size() const override { return opened; }
  bool read_at(std::uint64_t offset, char* dst, std::size_t size) override {
    return read_some_at(offset, dst, size) == static_cast<std::ptrdiff_t>(size);
  }
  // Up to `capacity` bytes of `text` from `offset`, none past `end`.
  static std::ptrdiff_t copy(std::string_view text, std::uint64_t offset, char* dst,
                             std::size_t capacity, std::size_t end) {
    if (offset >= end) return 0;
    const std::size_t size = std::min<std::size_t>(capacity, end - offset);
    std::memcpy(dst, text.data() + offset, size);
    return static_cast<std::ptrdiff_t>(size);
  }
  const std::uint64_t opened;
};

// The file cut short under the run, after the second thread read its
// half: the first half's reads end early, in the middle of a line, and the
// run ends there as one pass would, with nothing of the second half joined
// to that cut line.
TEST(RewriteHalves, AFileCutShortInTheFirstHalfEndsThere) {
  std::string input;
  for (int i = 0; i < 400; ++i) input += "hit " + std::to_string(i) + " of the lines\n";
  // Gone from `cut` to the middle; the second half reads as it was.
  struct CutSource final : OffsetSource {
    CutSource(std::string_view data, std::size_t at)
        : OffsetSource(data.size()), whole(data), cut(at) {}
    std::ptrdiff_t read_some_at(std::uint64_t offset, char* dst, std::size_t capacity) override {
      if (offset >= cut && offset < whole.size() / 2) return 0;
      return copy(whole, offset, dst, capacity, offset < cut ? cut : whole.size());
    }
    std::string_view whole;
    std::size_t cut;
  };
  for (const std::size_t cut : {input.size() / 4, input.size() / 4 + 7}) {
    CutSource source(input, cut);
    StringSink sink;
    RewriteOptions options = in_halves();
    options.read_ahead = options.write_behind = false;
    ASSERT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::ok);
    EXPECT_EQ(sink.data, reference_rewrite(input.substr(0, cut), "hit", "HIT")) << "cut " << cut;
  }
}

// A read error in either half, with the second thread's output finished
// or out of room: the error, and every line completed before it written,
// nothing after.
TEST(RewriteHalves, ReadErrorInEitherHalfKeepsWhatCameBefore) {
  const std::string input = every_tenth_hits(3000);
  const std::string all = reference_rewrite(input, "hit", "HIT");
  for (const std::size_t output : {std::size_t{256}, std::size_t{1} << 20}) {
    for (const double at : {0.1, 0.55, 0.7, 0.99}) {
      const std::size_t fail_at = static_cast<std::size_t>(static_cast<double>(input.size()) * at);
      SCOPED_TRACE("fail at " + std::to_string(fail_at) + ", output " + std::to_string(output));
      MemorySource source(input, true, kNever, fail_at);
      StringSink sink;
      EXPECT_EQ(rewrite_lines(source, sink, "hit", "HIT", in_halves(output)),
                RewriteResult::read_error);
      const std::string complete =
          reference_rewrite(input.substr(0, input.rfind('\n', fail_at - 1) + 1), "hit", "HIT");
      EXPECT_EQ(sink.data.compare(0, complete.size(), complete), 0);
      EXPECT_EQ(all.compare(0, sink.data.size(), sink.data), 0);
    }
  }
}

// A log a writer appends to: its last line is completed right after the
// second thread's read found the end, and the first half's reads wait
// until then. The run must not read on from there and take the line's
// rest for a line of its own: the output is the file's before or after.
TEST(RewriteHalves, ALastLineCompletedAfterTheSecondThreadSawTheEndIsNotCut) {
  struct GrowingSource final : OffsetSource {
    GrowingSource(std::string before, std::string more)
        : OffsetSource(before.size()), data(std::move(before)), grown(data + more) {}
    std::ptrdiff_t read_some_at(std::uint64_t offset, char* dst, std::size_t capacity) override {
      if (offset >= opened / 4 && offset < opened / 2) wait_for([this] { return appended.load(); });
      if (offset >= opened && !appended) {
        appended = true;  // written just after this read saw the end
        return 0;
      }
      const std::string& now = appended ? grown : data;
      return copy(now, offset, dst, capacity, now.size());
    }
    const std::string data;
    const std::string grown;
    std::atomic<bool> appended{false};
  };
  const std::string before = every_tenth_hits(3000) + "last hit abc";
  const std::string more = "def hit\n";
  GrowingSource source(before, more);
  StringSink sink;
  EXPECT_EQ(rewrite_lines(source, sink, "hit", "HIT", in_halves()), RewriteResult::ok);
  EXPECT_TRUE(sink.data == reference_rewrite(before, "hit", "HIT") ||
              sink.data == reference_rewrite(before + more, "hit", "HIT"))
      << sink.data.substr(sink.data.size() - 40);
}

// What the second thread read and wrote is counted as if this thread had:
// the progress display ends at the file's size, with every line written.
// The first half's reads wait until the second thread has read to the end,
// so that its work is the one taken, not redone.
TEST(RewriteHalves, BothHalvesAreCounted) {
  struct SecondHalfFirst final : OffsetSource {
    explicit SecondHalfFirst(std::string text) : OffsetSource(text.size()), data(std::move(text)) {}
    std::ptrdiff_t read_some_at(std::uint64_t offset, char* dst, std::size_t capacity) override {
      if (offset >= opened / 2) split_begun = true;  // the middle looked for
      if (offset < opened / 2 && split_begun) wait_for([this] { return end_seen.load(); });
      const std::ptrdiff_t got = copy(data, offset, dst, capacity, data.size());
      if (got == 0) end_seen = true;
      return got;
    }
    const std::string data;
    std::atomic<bool> split_begun{false};
    std::atomic<bool> end_seen{false};
  };
  struct Counts final : ProgressHook {
    void on_read(std::uint64_t bytes, std::uint64_t lines) override {
      last_bytes = bytes;
      last_lines = lines;
    }
    std::uint64_t last_bytes = 0;
    std::uint64_t last_lines = 0;
  };
  std::string input;
  std::uint64_t hits = 0;
  for (int i = 0; i < 20000; ++i) {
    const bool hit = i % 100 == 0;
    hits += hit ? 1 : 0;
    input += "line " + std::to_string(i) + (hit ? " hit" : "") + "\n";
  }
  SecondHalfFirst source(input);
  StringSink sink;
  Counts counts;
  RewriteOptions options = in_halves();
  options.read_ahead = options.write_behind = false;
  options.progress = &counts;
  ASSERT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::ok);
  ASSERT_TRUE(source.end_seen) << "the second half never read to the end";
  EXPECT_TRUE(testing::same_bytes(sink.data, reference_rewrite(input, "hit", "HIT")));
  EXPECT_EQ(counts.last_bytes, input.size());
  EXPECT_EQ(counts.last_lines, hits);
}

// The first half failing with an exception (a progress display out of
// memory) stops the second thread too: it must not rewrite its whole half
// for a run that has already failed.
TEST(RewriteHalves, AFailureInTheFirstHalfStopsTheSecond) {
  std::atomic<bool> failed{false};
  struct Throws final : ProgressHook {
    explicit Throws(std::atomic<bool>& flag) : failed(flag) {}
    void on_read(std::uint64_t, std::uint64_t) override {
      failed = true;
      throw std::bad_alloc();
    }
    std::atomic<bool>& failed;
  };
  // The second half's reads wait for the first half's failure, then count,
  // each after a pause: the first half only stops the second as it unwinds,
  // and a busy machine may hold it between the two for a while, but not for
  // the seconds the pauses of a quarter of the input would add up to.
  struct CountsLateReads final : OffsetSource {
    CountsLateReads(std::string_view text, std::atomic<bool>& flag)
        : OffsetSource(text.size()), data(text), failed(flag) {}
    std::ptrdiff_t read_some_at(std::uint64_t offset, char* dst, std::size_t capacity) override {
      const std::ptrdiff_t got = copy(data, offset, dst, capacity, data.size());
      if (got > 0 && offset > data.size() / 2) {
        wait_for([this] { return failed.load(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        late += static_cast<std::size_t>(got);
      }
      return got;
    }
    std::string_view data;
    std::atomic<bool>& failed;
    std::atomic<std::size_t> late{0};
  };
  // Sparse enough that nothing but the stop ends the second thread early.
  const std::string input = numbered_lines(400000, 1000);
  CountsLateReads source(input, failed);
  StringSink sink;
  Throws progress(failed);
  RewriteOptions options = in_halves();
  options.block_size = 4096;
  options.progress = &progress;
  EXPECT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::out_of_memory);
  EXPECT_LT(source.late.load(), input.size() / 4);
}

// A fault in the middle of the input or the output: the right result, and
// the output is exactly what the rule gives up to the fault, never more.

}  // namespace
}  // namespace relinx
