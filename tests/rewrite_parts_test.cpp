// SPDX-License-Identifier: MIT
// A file rewritten in parts at once gives what one pass gives, on every path and failure.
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

TEST(RewriteParts, BigFilesGiveWhatOnePassGives) {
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
    const std::string want = reference_rewrite(input, "hit", "HIT");
    MemorySource source(input);
    StringSink sink;
    ASSERT_EQ(rewrite_lines(source, sink, "hit", "HIT"), RewriteResult::ok);
    EXPECT_TRUE(testing::same_bytes(sink.data, want));
    // In as many parts as asked, each later one a few MiB: the second
    // case's later parts turn dense and give up, the fourth's shares hold
    // no line start near them.
    for (const std::size_t parts : {std::size_t{3}, kMaxParts}) {
      SCOPED_TRACE(std::to_string(parts) + " parts");
      RewriteOptions options;
      options.part_size = 4u << 20;
      options.max_parts = parts;
      MemorySource again(input);
      StringSink split;
      ASSERT_EQ(rewrite_lines(again, split, "hit", "HIT", options), RewriteResult::ok);
      EXPECT_TRUE(testing::same_bytes(split.data, want));
    }
  }
}

// Lines "line N\n", every tenth "line N hit\n".
std::string every_tenth_hits(std::size_t count) {
  return numbered_lines(count, 10);
}

// Small blocks, `parts` parts whatever the size and density.
RewriteOptions in_parts(std::size_t parts, std::size_t part_output = 1 << 20) {
  RewriteOptions options{64, 64};
  options.part_size = 1;
  options.max_parts = parts;
  options.part_output = part_output;
  options.parts_even_if_dense = true;
  return options;
}

// The counts of parts the tables run over: two, a part between two
// others, and the most a run takes.
constexpr std::size_t kPartCounts[] = {2, 3, kMaxParts};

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

// Where part k of `parts` starts looking for its first line, as the split
// does: k equal shares of `size` bytes in.
std::size_t share_start(std::size_t size, std::size_t k, std::size_t parts) {
  return size / parts * k + size % parts * k / parts;
}

// The file cut short under the run, in any part's range, after the split
// found where each part starts: the reads of that part end early, in the
// middle of a line, and the run ends there as one pass would, with nothing
// of the parts after it joined to that cut line.
TEST(RewriteParts, AFileCutShortInAnyPartEndsThere) {
  std::string input;
  for (int i = 0; i < 2000; ++i) input += "hit " + std::to_string(i) + " of the lines\n";
  // Gone from `cut` to where the next part's share starts, which the split
  // reads as it was; the parts after it read as it was too.
  struct CutSource final : OffsetSource {
    CutSource(std::string_view data, std::size_t at, std::size_t to)
        : OffsetSource(data.size()), whole(data), cut(at), gone_to(to) {}
    std::ptrdiff_t read_some_at(std::uint64_t offset, char* dst, std::size_t capacity) override {
      if (offset >= cut && offset < gone_to) return 0;
      return copy(whole, offset, dst, capacity, offset < cut ? cut : whole.size());
    }
    std::string_view whole;
    std::size_t cut;
    std::size_t gone_to;
  };
  for (const std::size_t parts : kPartCounts) {
    for (std::size_t k = 0; k < parts; ++k) {
      const std::size_t from = share_start(input.size(), k, parts);
      const std::size_t to = share_start(input.size(), k + 1, parts);
      for (const std::size_t cut : {from + (to - from) / 2, from + (to - from) / 2 + 7}) {
        SCOPED_TRACE(std::to_string(parts) + " parts, cut at " + std::to_string(cut));
        CutSource source(input, cut, to);
        for (const bool helpers : {false, true}) {
          StringSink sink;
          RewriteOptions options = in_parts(parts);
          options.read_ahead = options.write_behind = helpers;
          ASSERT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::ok);
          EXPECT_EQ(sink.data, reference_rewrite(input.substr(0, cut), "hit", "HIT"));
        }
      }
    }
  }
}

// A read error in any part, with the later parts' output finished or out
// of room: the error, and every line completed before it written, nothing
// after.
TEST(RewriteParts, ReadErrorInAnyPartKeepsWhatCameBefore) {
  const std::string input = every_tenth_hits(3000);
  const std::string all = reference_rewrite(input, "hit", "HIT");
  for (const std::size_t parts : kPartCounts) {
    for (const std::size_t output : {std::size_t{256}, std::size_t{1} << 20}) {
      for (std::size_t k = 0; k < parts; ++k) {
        for (const double into : {0.1, 0.6, 0.99}) {
          const std::size_t from = share_start(input.size(), k, parts);
          const std::size_t to = share_start(input.size(), k + 1, parts);
          const std::size_t fail_at =
              from + static_cast<std::size_t>(static_cast<double>(to - from) * into);
          SCOPED_TRACE(std::to_string(parts) + " parts, fail at " + std::to_string(fail_at) +
                       ", output " + std::to_string(output));
          MemorySource source(input, true, kNever, fail_at);
          StringSink sink;
          EXPECT_EQ(rewrite_lines(source, sink, "hit", "HIT", in_parts(parts, output)),
                    RewriteResult::read_error);
          const std::string complete =
              reference_rewrite(input.substr(0, input.rfind('\n', fail_at - 1) + 1), "hit", "HIT");
          EXPECT_EQ(sink.data.compare(0, complete.size(), complete), 0);
          EXPECT_EQ(all.compare(0, sink.data.size(), sink.data), 0);
        }
      }
    }
  }
}

// A part whose range turns dense fills half its output's memory and stops
// at a line start: what it wrote is kept, the rest of its range is done by
// this thread, and nothing is redone or lost.
TEST(RewriteParts, APartThatTurnsDenseGivesTheRestOfItsRangeBack) {
  struct Fallbacks final : RunObserver {
    void planned(const RunPlan& plan) override { parts = plan.parts; }
    void fell_back(Fallback fallback) override { said.push_back(fallback); }
    std::size_t parts = 0;
    std::vector<Fallback> said;
  };
  for (const std::size_t parts : kPartCounts) {
    for (std::size_t k = 1; k < parts; ++k) {
      SCOPED_TRACE(std::to_string(parts) + " parts, dense in part " + std::to_string(k));
      std::string input;
      const std::size_t size = 200000;
      for (std::size_t i = 0; input.size() < size; ++i) {
        const bool dense = input.size() >= share_start(size, k, parts) &&
                           input.size() < share_start(size, k + 1, parts);
        input += "line " + std::to_string(i) + (dense || i % 50 == 0 ? " hit\n" : "\n");
      }
      MemorySource source(input);
      StringSink sink;
      Fallbacks observer;
      RewriteOptions options = in_parts(parts, 4096);
      options.block_size = 256;
      options.observer = &observer;
      ASSERT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::ok);
      EXPECT_TRUE(testing::same_bytes(sink.data, reference_rewrite(input, "hit", "HIT")));
      EXPECT_EQ(observer.parts, parts);
      EXPECT_TRUE(observer.said.empty()) << name_of(observer.said.front());
    }
  }
}

// A write error anywhere in the output, whichever part's lines it falls in:
// the error, and the output exactly up to it.
TEST(RewriteParts, WriteErrorInAnyPartKeepsWhatCameBefore) {
  const std::string input = every_tenth_hits(3000);
  const std::string all = reference_rewrite(input, "hit", "HIT");
  for (const std::size_t parts : kPartCounts) {
    for (const bool behind : {false, true}) {
      for (const std::size_t fail_at :
           {std::size_t{0}, std::size_t{5}, all.size() / 3, all.size() / 2 + 3, all.size() - 1}) {
        SCOPED_TRACE(std::to_string(parts) + " parts, fail at " + std::to_string(fail_at) +
                     (behind ? ", written behind" : ""));
        MemorySource source(input);
        StringSink sink(fail_at);
        RewriteOptions options = in_parts(parts);
        options.write_behind = behind;
        options.read_ahead = false;
        EXPECT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::write_error);
        EXPECT_EQ(sink.data, all.substr(0, fail_at));
      }
    }
  }
}

// A log a writer appends to: its last line is completed right after the
// last part's read found the end, and the first part's reads wait until
// then. The run must not read on from there and take the line's rest for a
// line of its own: the output is the file's before or after. A file that
// had grown before the run began is read to the end its last part finds.
TEST(RewriteParts, ALastLineCompletedAfterTheLastPartSawTheEndIsNotCut) {
  struct GrowingSource final : OffsetSource {
    GrowingSource(std::string before, std::string more, std::size_t split_in)
        : OffsetSource(before.size()),
          data(std::move(before)),
          grown(data + more),
          parts(split_in) {}
    std::ptrdiff_t read_some_at(std::uint64_t offset, char* dst, std::size_t capacity) override {
      if (offset >= opened / (2 * parts) && offset < share_start(opened, 1, parts)) {
        wait_for([this] { return appended.load(); });
      }
      if (offset >= opened && !appended) {
        appended = true;  // written just after this read saw the end
        return 0;
      }
      const std::string& now = appended ? grown : data;
      return copy(now, offset, dst, capacity, now.size());
    }
    const std::string data;
    const std::string grown;
    const std::size_t parts;
    std::atomic<bool> appended{false};
  };
  const std::string before = every_tenth_hits(3000) + "last hit abc";
  const std::string more = "def hit\n";
  for (const std::size_t parts : kPartCounts) {
    SCOPED_TRACE(std::to_string(parts) + " parts");
    GrowingSource source(before, more, parts);
    StringSink sink;
    EXPECT_EQ(rewrite_lines(source, sink, "hit", "HIT", in_parts(parts)), RewriteResult::ok);
    EXPECT_TRUE(sink.data == reference_rewrite(before, "hit", "HIT") ||
                sink.data == reference_rewrite(before + more, "hit", "HIT"))
        << sink.data.substr(sink.data.size() - 40);

    struct GrownBefore final : OffsetSource {
      GrownBefore(std::string_view text, std::size_t opened_size)
          : OffsetSource(opened_size), data(text) {}
      std::ptrdiff_t read_some_at(std::uint64_t offset, char* dst, std::size_t capacity) override {
        return copy(data, offset, dst, capacity, data.size());
      }
      std::string_view data;
    };
    const std::string grown = before + more + every_tenth_hits(500);
    GrownBefore early(grown, before.size());
    StringSink all;
    EXPECT_EQ(rewrite_lines(early, all, "hit", "HIT", in_parts(parts)), RewriteResult::ok);
    EXPECT_EQ(all.data, reference_rewrite(grown, "hit", "HIT"));
  }
}

// What the later parts read and wrote is counted as if this thread had:
// the progress display ends at the file's size, with every line written.
// The first part's reads wait until the last part has read to the end, so
// that the parts' work is the one taken, not redone.
TEST(RewriteParts, EveryPartIsCounted) {
  struct LaterPartsFirst final : OffsetSource {
    LaterPartsFirst(std::string text, std::size_t split_in)
        : OffsetSource(text.size()), data(std::move(text)), parts(split_in) {}
    std::ptrdiff_t read_some_at(std::uint64_t offset, char* dst, std::size_t capacity) override {
      const std::uint64_t first_share_end = share_start(opened, 1, parts);
      if (offset >= first_share_end) split_begun = true;  // the part starts looked for
      if (offset < first_share_end && split_begun) wait_for([this] { return end_seen.load(); });
      const std::ptrdiff_t got = copy(data, offset, dst, capacity, data.size());
      if (got == 0) end_seen = true;
      return got;
    }
    const std::string data;
    const std::size_t parts;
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
  for (const std::size_t parts : kPartCounts) {
    SCOPED_TRACE(std::to_string(parts) + " parts");
    LaterPartsFirst source(input, parts);
    StringSink sink;
    Counts counts;
    RewriteOptions options = in_parts(parts);
    options.read_ahead = options.write_behind = false;
    options.progress = &counts;
    ASSERT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::ok);
    ASSERT_TRUE(source.end_seen) << "the last part never read to the end";
    EXPECT_TRUE(testing::same_bytes(sink.data, reference_rewrite(input, "hit", "HIT")));
    EXPECT_EQ(counts.last_bytes, input.size());
    EXPECT_EQ(counts.last_lines, hits);
  }
}

// The first part failing with an exception (a progress display out of
// memory) stops the later parts too: they must not rewrite their ranges
// for a run that has already failed.
TEST(RewriteParts, AFailureInTheFirstPartStopsTheOthers) {
  std::atomic<bool> failed{false};
  struct Throws final : ProgressHook {
    explicit Throws(std::atomic<bool>& flag) : failed(flag) {}
    void on_read(std::uint64_t, std::uint64_t) override {
      failed = true;
      throw std::bad_alloc();
    }
    std::atomic<bool>& failed;
  };
  // The later parts' reads wait for the first part's failure, then count,
  // each after a pause: the first part only stops the others as it unwinds,
  // and a busy machine may hold it between the two for a while, but not for
  // the seconds the pauses of a quarter of the input would add up to. The
  // reads that look for where each part starts are this thread's, and pass.
  struct CountsLateReads final : OffsetSource {
    CountsLateReads(std::string_view text, std::atomic<bool>& flag, std::size_t split_in)
        : OffsetSource(text.size()), data(text), failed(flag), parts(split_in) {}
    std::ptrdiff_t read_some_at(std::uint64_t offset, char* dst, std::size_t capacity) override {
      const std::ptrdiff_t got = copy(data, offset, dst, capacity, data.size());
      // The look for each part's start is this thread's, before any waits.
      if (got > 0 && offset > share_start(data.size(), 1, parts) &&
          std::this_thread::get_id() != looks_from) {
        wait_for([this] { return failed.load(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        late += static_cast<std::size_t>(got);
      }
      return got;
    }
    std::string_view data;
    std::atomic<bool>& failed;
    const std::size_t parts;
    const std::thread::id looks_from = std::this_thread::get_id();
    std::atomic<std::size_t> late{0};
  };
  // Sparse enough that nothing but the stop ends a later part early.
  const std::string input = numbered_lines(400000, 1000);
  for (const std::size_t parts : kPartCounts) {
    SCOPED_TRACE(std::to_string(parts) + " parts");
    failed = false;
    CountsLateReads source(input, failed, parts);
    StringSink sink;
    Throws progress(failed);
    RewriteOptions options = in_parts(parts);
    options.block_size = 4096;
    options.progress = &progress;
    EXPECT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::out_of_memory);
    EXPECT_LT(source.late.load(), input.size() / 4);
  }
}

// A fault in the middle of the input or the output: the right result, and
// the output is exactly what the rule gives up to the fault, never more.

}  // namespace
}  // namespace relinx
