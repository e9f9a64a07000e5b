// SPDX-License-Identifier: MIT
// A file rewritten in chunks on workers and written in order gives what one
// pass gives, wherever the chunks' boundaries fall, on every fault.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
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

TEST(RewriteChunks, BigFilesGiveWhatOnePassGives) {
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
    // By as many workers as asked, in chunks of each size measured: the
    // second case turns dense half way, the third is dense at its start,
    // the fourth's lines of 3 MiB cross chunks with no line start.
    for (const auto& [workers, chunk] : {std::pair{std::size_t{1}, std::size_t{1} << 20},
                                         std::pair{std::size_t{3}, std::size_t{4} << 20},
                                         std::pair{kMaxWorkers, std::size_t{1} << 20}}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, chunks of " + std::to_string(chunk));
      RewriteOptions options;
      options.max_workers = workers;
      options.chunk_size = chunk;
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

// Small blocks, chunks of `chunk` bytes on `workers` workers whatever the
// file's size, each chunk's output gathered in `output` bytes.
RewriteOptions in_chunks(std::size_t chunk, std::size_t workers = 3, std::size_t output = 1 << 20) {
  RewriteOptions options{64, 64};
  options.chunk_size = chunk;
  options.max_workers = workers;
  options.chunk_output = output;
  return options;
}

// The counts of workers the tables run over: one beside the writer (two
// cores), a few, and the most a run takes.
constexpr std::size_t kWorkerCounts[] = {1, 3, kMaxWorkers};

// A file that the chunks read at offsets only, `opened_size` bytes when it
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

// Where the chunks' boundaries fall in each of these, at one chunk size or
// another from one byte up: a line starting exactly at a boundary, a CR LF
// split across one, a line spanning several chunks (its hit at its start,
// its middle or its end), chunks with no line start, an occurrence across
// a boundary, and a last chunk without a line feed, with a hit and without.
TEST(RewriteChunks, EveryBoundaryGivesWhatOnePassGives) {
  struct Text {
    const char* name;
    std::string text;
  };
  const std::string long_line(40, '.');
  const Text texts[] = {
      {"short lines", "ab hit\nc\nhit\n\nx hit y\nhit\nzz\n"},
      {"a CR LF line end split anywhere", "one hit\r\ntwo\r\nthree hit\r\nfour\r\n"},
      {"a long line, its hit at its start", "a\nhit" + long_line + "\nb hit\n"},
      {"a long line, its hit in its middle", "a hit\n" + long_line + "hit" + long_line + "\nb\n"},
      {"a long line, its hit at its end", "x\n" + long_line + long_line + "hit\nhit\n"},
      {"a long line without a hit between hits", "hit\n" + long_line + long_line + "\nhit\n"},
      {"the last line without a line feed, a hit", "a\nb hit\nc hit"},
      {"the last line without a line feed, no hit", "a hit\nb\nccc"},
      {"only line feeds", "\n\n\n\n\n\n\n\n\n"},
      {"one line without a line feed", "just one hit in one line"},
  };
  // One worker with room for every output; three whose outputs stream at
  // once, reading a byte or two at a time or all they ask.
  struct Way {
    std::size_t workers;
    std::size_t output;
    std::size_t max_read;
  };
  const Way ways[] = {{1, 4096, kNever}, {3, 1, 2}, {3, 5, kNever}};
  for (const Text& t : texts) {
    // Every chunk size up to a few lines, then a few up to the whole text.
    std::vector<std::size_t> chunks;
    for (std::size_t chunk = 1; chunk <= 16; ++chunk) chunks.push_back(chunk);
    for (const std::size_t chunk : {std::size_t{23}, std::size_t{31}, std::size_t{47},
                                    t.text.size() - 1, t.text.size(), t.text.size() + 1}) {
      chunks.push_back(chunk);
    }
    for (const char* search : {"hit", "\r\n", "t\r"}) {
      const std::string want = reference_rewrite(t.text, search, "[R]");
      for (const std::size_t chunk : chunks) {
        for (const Way& way : ways) {
          SCOPED_TRACE(std::string(t.name) + ", search '" + search + "', chunks of " +
                       std::to_string(chunk) + ", " + std::to_string(way.workers) +
                       " workers, output " + std::to_string(way.output) + ", max read " +
                       (way.max_read == kNever ? "any"s : std::to_string(way.max_read)));
          MemorySource source(t.text, true, way.max_read);
          StringSink sink;
          RewriteOptions options = in_chunks(chunk, way.workers, way.output);
          options.block_size = 4;
          options.output_size = 4;
          ASSERT_EQ(rewrite_lines(source, sink, search, "[R]", options), RewriteResult::ok);
          ASSERT_EQ(sink.data, want);
        }
      }
    }
  }
}

// The file cut short under the run, in any chunk, while chunks after it
// still read as it was (read before the cut): the run ends at the cut as
// one pass would, and nothing of the chunks after it is joined to the cut
// line.
TEST(RewriteChunks, AFileCutShortInAnyChunkEndsThere) {
  std::string input;
  for (int i = 0; i < 2000; ++i) input += "hit " + std::to_string(i) + " of the lines\n";
  const std::size_t chunk = 4096;
  // Gone from `cut` to two chunks on; the chunks after that read as it was.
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
  for (const std::size_t workers : kWorkerCounts) {
    for (std::size_t k = 0; k * chunk < input.size(); k += 3) {
      for (const std::size_t into : {std::size_t{0}, std::size_t{1}, chunk / 2, chunk - 1}) {
        const std::size_t cut = std::min(k * chunk + into, input.size() - 1);
        SCOPED_TRACE(std::to_string(workers) + " workers, cut at " + std::to_string(cut));
        CutSource source(input, cut, (cut / chunk + 2) * chunk);
        StringSink sink;
        ASSERT_EQ(rewrite_lines(source, sink, "hit", "HIT", in_chunks(chunk, workers)),
                  RewriteResult::ok);
        EXPECT_EQ(sink.data, reference_rewrite(input.substr(0, cut), "hit", "HIT"));
      }
    }
  }
}

// A read error in any chunk, with each chunk's output fitting its buffer
// or streaming: the error, and every line completed before it written,
// nothing after.
TEST(RewriteChunks, ReadErrorInAnyChunkKeepsWhatCameBefore) {
  const std::string input = every_tenth_hits(3000);
  const std::string all = reference_rewrite(input, "hit", "HIT");
  const std::size_t chunk = 2000;
  for (const std::size_t workers : kWorkerCounts) {
    for (const std::size_t output : {std::size_t{16}, std::size_t{1} << 20}) {
      for (std::size_t k = 0; k * chunk < input.size(); k += 2) {
        for (const std::size_t into : {std::size_t{0}, std::size_t{1}, std::size_t{1200}}) {
          const std::size_t fail_at = std::min(k * chunk + into, input.size() - 1);
          SCOPED_TRACE(std::to_string(workers) + " workers, fail at " + std::to_string(fail_at) +
                       ", output " + std::to_string(output));
          MemorySource source(input, true, kNever, fail_at);
          StringSink sink;
          EXPECT_EQ(rewrite_lines(source, sink, "hit", "HIT", in_chunks(chunk, workers, output)),
                    RewriteResult::read_error);
          const std::size_t before = fail_at == 0 ? 0 : input.rfind('\n', fail_at - 1) + 1;
          const std::string complete = reference_rewrite(input.substr(0, before), "hit", "HIT");
          EXPECT_EQ(sink.data.compare(0, complete.size(), complete), 0);
          EXPECT_EQ(all.compare(0, sink.data.size(), sink.data), 0);
        }
      }
    }
  }
}

// A write error anywhere in the output, whichever chunk's lines it falls
// in, fitted or streamed: the error, and the output exactly up to it.
TEST(RewriteChunks, WriteErrorAnywhereKeepsWhatCameBefore) {
  const std::string input = every_tenth_hits(3000);
  const std::string all = reference_rewrite(input, "hit", "HIT");
  for (const std::size_t workers : kWorkerCounts) {
    for (const std::size_t output : {std::size_t{16}, std::size_t{1} << 20}) {
      for (const std::size_t fail_at :
           {std::size_t{0}, std::size_t{5}, all.size() / 3, all.size() / 2 + 3, all.size() - 1}) {
        SCOPED_TRACE(std::to_string(workers) + " workers, fail at " + std::to_string(fail_at) +
                     ", output " + std::to_string(output));
        MemorySource source(input);
        StringSink sink(fail_at);
        EXPECT_EQ(rewrite_lines(source, sink, "hit", "HIT", in_chunks(1000, workers, output)),
                  RewriteResult::write_error);
        EXPECT_EQ(sink.data, all.substr(0, fail_at));
      }
    }
  }
}

// Interrupted part way (a signal caught: every read from then on fails, as
// the platform's do): the workers stop at their next read, what was
// complete is written in order, whole lines only, and the run ends as a
// read error.
TEST(RewriteChunks, AnInterruptionStopsTheWorkersAndKeepsWholeLines) {
  const std::string input = every_tenth_hits(200000);
  const std::string all = reference_rewrite(input, "hit", "HIT");
  struct Interrupted final : OffsetSource {
    explicit Interrupted(std::string_view text) : OffsetSource(text.size()), data(text) {}
    std::ptrdiff_t read_some_at(std::uint64_t offset, char* dst, std::size_t capacity) override {
      if (signalled) {
        ++after;
        return -1;
      }
      return copy(data, offset, dst, capacity, data.size());
    }
    std::string_view data;
    std::atomic<bool> signalled{false};
    std::atomic<std::size_t> after{0};
  };
  // The signal comes as the `writes`-th write is made.
  struct SignalsAt final : ByteSink {
    SignalsAt(Interrupted& to, std::size_t at) : source(to), writes(at) {}
    bool write(const char* src, std::size_t size) override {
      if (++made == writes) source.signalled = true;
      data.append(src, size);
      return true;
    }
    Interrupted& source;
    const std::size_t writes;
    std::size_t made = 0;
    std::string data;
  };
  for (const std::size_t workers : kWorkerCounts) {
    for (const std::size_t writes : {std::size_t{1}, std::size_t{4}, std::size_t{20}}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, signalled at write " +
                   std::to_string(writes));
      Interrupted source(input);
      SignalsAt sink(source, writes);
      RewriteOptions options = in_chunks(64 * 1024, workers, 64 * 1024);
      options.block_size = 4096;
      EXPECT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::read_error);
      EXPECT_LT(sink.data.size(), all.size());
      EXPECT_EQ(all.compare(0, sink.data.size(), sink.data), 0);
      EXPECT_TRUE(sink.data.empty() || sink.data.back() == '\n');
      // Each worker stops at its next read: a few reads each at most.
      EXPECT_LE(source.after.load(), 4 * workers);
    }
  }
}

// A log a writer appends to: its last line is completed just after the
// chunk that holds it found the end, while chunks after it may still be
// claimed and read. The run must not read on and take the line's rest for
// a line of its own: the output is the file's before or after. A file that
// had grown before the run began is read to the end its chunks find.
TEST(RewriteChunks, ALastLineCompletedAfterItsChunkSawTheEndIsNotCut) {
  const std::size_t chunk = 4096;
  struct GrowingSource final : OffsetSource {
    GrowingSource(std::string before, std::string more)
        : OffsetSource(before.size()), data(std::move(before)), grown(data + more) {}
    std::ptrdiff_t read_some_at(std::uint64_t offset, char* dst, std::size_t capacity) override {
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
  for (const std::size_t workers : kWorkerCounts) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    GrowingSource source(before, more);
    StringSink sink;
    EXPECT_EQ(rewrite_lines(source, sink, "hit", "HIT", in_chunks(chunk, workers)),
              RewriteResult::ok);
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
    EXPECT_EQ(rewrite_lines(early, all, "hit", "HIT", in_chunks(chunk, workers)),
              RewriteResult::ok);
    EXPECT_EQ(all.data, reference_rewrite(grown, "hit", "HIT"));
  }
}

// What the workers read and wrote is counted as if this thread had: the
// progress display ends at the file's size, with every line written, and
// never goes back.
TEST(RewriteChunks, EveryChunkIsCounted) {
  struct Counts final : ProgressHook {
    void on_read(std::uint64_t bytes, std::uint64_t lines) override {
      went_back = went_back || bytes < last_bytes;
      last_bytes = bytes;
      last_lines = lines;
    }
    std::uint64_t last_bytes = 0;
    std::uint64_t last_lines = 0;
    bool went_back = false;
  };
  std::string input;
  std::uint64_t hits = 0;
  for (int i = 0; i < 20000; ++i) {
    const bool hit = i % 100 == 0;
    hits += hit ? 1 : 0;
    input += "line " + std::to_string(i) + (hit ? " hit" : "") + "\n";
  }
  input += std::string(10000, '-') + " hit";  // a last line of several chunks
  ++hits;
  for (const std::size_t workers : kWorkerCounts) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    MemorySource source(input);
    StringSink sink;
    Counts counts;
    RewriteOptions options = in_chunks(1000, workers);
    options.progress = &counts;
    ASSERT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::ok);
    EXPECT_TRUE(testing::same_bytes(sink.data, reference_rewrite(input, "hit", "HIT")));
    EXPECT_EQ(counts.last_bytes, input.size());
    EXPECT_EQ(counts.last_lines, hits);
    EXPECT_FALSE(counts.went_back);
  }
}

// The writer's thread failing with an exception (a progress display out
// of memory) stops the workers too: they must not rewrite on for a run
// that has already failed.
TEST(RewriteChunks, AFailureOnTheWritersThreadStopsTheWorkers) {
  std::atomic<bool> failed{false};
  struct Throws final : ProgressHook {
    explicit Throws(std::atomic<bool>& flag) : failed(flag) {}
    void on_read(std::uint64_t, std::uint64_t) override {
      failed = true;
      throw std::bad_alloc();
    }
    std::atomic<bool>& failed;
  };
  // Reads after the failure count, each after a pause: a worker only stops
  // at its next read, and a busy machine may hold it for a while, but not
  // for the seconds the pauses of a quarter of the input would add up to.
  struct CountsLateReads final : OffsetSource {
    CountsLateReads(std::string_view text, std::atomic<bool>& flag)
        : OffsetSource(text.size()), data(text), failed(flag) {}
    std::ptrdiff_t read_some_at(std::uint64_t offset, char* dst, std::size_t capacity) override {
      const std::ptrdiff_t got = copy(data, offset, dst, capacity, data.size());
      if (got > 0 && failed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        late += static_cast<std::size_t>(got);
      }
      return got;
    }
    std::string_view data;
    std::atomic<bool>& failed;
    std::atomic<std::size_t> late{0};
  };
  const std::string input = numbered_lines(400000, 1000);
  for (const std::size_t workers : kWorkerCounts) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    failed = false;
    CountsLateReads source(input, failed);
    StringSink sink;
    Throws progress(failed);
    RewriteOptions options = in_chunks(64 * 1024, workers);
    options.block_size = 4096;
    options.progress = &progress;
    EXPECT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::out_of_memory);
    EXPECT_LT(source.late.load(), input.size() / 4);
  }
}

}  // namespace
}  // namespace relinx
