// SPDX-License-Identifier: MIT
// Read and write errors part way: the run ends with what was rewritten before the fault.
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

struct Fault {
  std::size_t at;
  std::size_t block_size;
};

const std::string kFaultInput = "keep 1\ndrop\nkeep 2 " + std::string(3000, '.') + "\nkeep 3\n";
const Fault kFaults[] = {{0, 64}, {1, 1}, {7, 8}, {12, 4096}, {100, 64}, {3010, 16}, {3020, 4096}};

TEST(RewriteFaults, ReadErrorStopsWithWhatWasRewrittenBefore) {
  const std::string all = reference_rewrite(kFaultInput, "keep", "KEEP");
  for (const Fault& fault : kFaults) {
    for (int kind : {0, 1, 2}) {  // file, stream, viewed
      const bool rereadable = kind != 1;
      SCOPED_TRACE("fail at " + std::to_string(fault.at) + ", block " +
                   std::to_string(fault.block_size) +
                   (kind == 0   ? ", file"
                    : kind == 1 ? ", stream"
                                : ", viewed"));
      MemorySource source(kFaultInput, rereadable, kNever, fault.at);
      if (kind == 2) source.with_views(fault.block_size);
      StringSink sink;
      RewriteOptions options{fault.block_size, 32};
      options.write_behind = options.read_ahead = rereadable;  // both paths
      options.prescan_when = PrescanWhen::every_other_block;
      EXPECT_EQ(rewrite_lines(source, sink, "keep", "KEEP", options), RewriteResult::read_error);
      // Every line completed before the fault is written; a line the fault
      // cut may be partly written; nothing is written that the rule would not.
      const std::size_t read_lines = kFaultInput.rfind('\n', fault.at - (fault.at != 0)) + 1;
      const std::string complete =
          reference_rewrite(kFaultInput.substr(0, fault.at == 0 ? 0 : read_lines), "keep", "KEEP");
      EXPECT_EQ(sink.data.compare(0, complete.size(), complete), 0) << sink.data;
      EXPECT_EQ(all.compare(0, sink.data.size(), sink.data), 0) << sink.data;
    }
  }
}

TEST(RewriteFaults, ReadErrorAfterTheLastHitIsStillReported) {
  const std::string input = "hit\n" + std::string(5000, '-') + "\n";
  MemorySource source(input, true, kNever, 4000);
  StringSink sink;
  EXPECT_EQ(rewrite_lines(source, sink, "hit", "ok", {256, 256}), RewriteResult::read_error);
  EXPECT_EQ(sink.data, "ok\n");
}

TEST(RewriteFaults, ReadErrorIsReportedForEmptyAndImpossibleSearches) {
  for (const char* search : {"", "a\nb"}) {
    MemorySource source("a\nb\nc\n", true, kNever, 3);
    StringSink sink;
    EXPECT_EQ(rewrite_lines(source, sink, search, "x", {2, 2}), RewriteResult::read_error)
        << "search '" << search << "'";
  }
}

TEST(RewriteFaults, WriteErrorStopsTheRunAndKeepsWhatWasWritten) {
  for (const Fault& fault : kFaults) {
    for (const char* search : {"keep", ""}) {
      for (const bool behind : {false, true}) {
        const std::string want = reference_rewrite(kFaultInput, search, "KEEP");
        if (fault.at >= want.size()) continue;
        SCOPED_TRACE("fail at " + std::to_string(fault.at) + ", search '" + search + "'" +
                     (behind ? ", written behind" : ""));
        MemorySource source(kFaultInput);
        StringSink sink(fault.at);
        RewriteOptions options{fault.block_size, 16};
        options.write_behind = options.read_ahead = behind;
        EXPECT_EQ(rewrite_lines(source, sink, search, "KEEP", options), RewriteResult::write_error);
        EXPECT_EQ(sink.data, want.substr(0, fault.at));
      }
    }
  }
}

// All the output fits in the buffer, so the only write is the final flush:
// its failure must still be the run's result.
TEST(RewriteFaults, WriteErrorInTheFinalFlushIsReported) {
  for (const char* search : {"keep", ""}) {
    SCOPED_TRACE(std::string("search '") + search + "'");
    MemorySource source(kFaultInput);
    StringSink sink(5);
    RewriteOptions options{64, 1 << 20};
    options.write_behind = options.read_ahead = std::string_view(search).empty();
    EXPECT_EQ(rewrite_lines(source, sink, search, "KEEP", options), RewriteResult::write_error);
    EXPECT_EQ(sink.data, reference_rewrite(kFaultInput, search, "KEEP").substr(0, 5));
  }
}

}  // namespace
}  // namespace relinx
