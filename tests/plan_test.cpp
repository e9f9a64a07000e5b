// SPDX-License-Identifier: MIT
// The run's plan as a table: what kind of source, which options, which
// needle, and the plan that follows.
#include "engine/plan.hpp"

#include <gtest/gtest.h>

#include "engine/line_rewriter.hpp"
#include "test_names.hpp"

namespace relinx {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

enum class SourceKind { file, mapped_file, pipe };

SourceTraits traits(SourceKind kind, std::uint64_t size) {
  switch (kind) {
    case SourceKind::file:
      return {false, true, size};
    case SourceKind::mapped_file:
      return {true, true, size};
    case SourceKind::pipe:
      return {false, false, 0};
  }
  return {};
}

struct PlanCase {
  const char* name;
  SourceKind source;
  std::uint64_t size;
  const char* needle;
  bool threads = true;
  // Options changed from the tool's.
  bool read_ahead = true;
  bool write_behind = true;
  bool can_spill = true;
  // The plan expected, but for the window size, checked on its own below.
  NeedleKind needle_kind = NeedleKind::searched;
  Strategy strategy = Strategy::reading;
  Helper helper = Helper::none;
  std::size_t parts = 1;
  std::size_t keep_limit = 128 * 1024;
};

const PlanCase kPlans[] = {
    {"small file read, ahead", SourceKind::file, kMiB, "ALERT", true, true, true, true,
     NeedleKind::searched, Strategy::reading, Helper::read_ahead, 1},
    {"big file read in parts", SourceKind::file, 32 * kMiB, "ALERT", true, true, true, true,
     NeedleKind::searched, Strategy::reading, Helper::read_ahead, 2},
    {"big file without threads: one pass in line", SourceKind::file, 64 * kMiB, "ALERT", false,
     true, true, true, NeedleKind::searched, Strategy::reading, Helper::none, 1},
    {"file without read-ahead writes behind", SourceKind::file, kMiB, "ALERT", true, false, true,
     true, NeedleKind::searched, Strategy::reading, Helper::write_behind, 1},
    {"file with neither helper", SourceKind::file, kMiB, "ALERT", true, false, false, true,
     NeedleKind::searched, Strategy::reading, Helper::none, 1},
    {"mapped file writes behind, never in parts", SourceKind::mapped_file, 256 * kMiB, "ALERT",
     true, true, true, true, NeedleKind::searched, Strategy::mapped, Helper::write_behind, 1},
    {"pipe writes behind and spills", SourceKind::pipe, 0, "ALERT", true, true, true, true,
     NeedleKind::searched, Strategy::stream, Helper::write_behind, 1, 2 * kMiB},
    {"pipe with nowhere to spill holds lines whole", SourceKind::pipe, 0, "ALERT", true, true, true,
     false, NeedleKind::searched, Strategy::stream, Helper::write_behind, 1, kKeepWhole},
    {"empty needle: every line, no parts", SourceKind::file, 64 * kMiB, "", true, true, true, true,
     NeedleKind::every_line, Strategy::reading, Helper::read_ahead, 1},
    {"line feed inside the needle matches none", SourceKind::file, 64 * kMiB, "a\nb", true, true,
     true, true, NeedleKind::matches_none, Strategy::reading, Helper::read_ahead, 1},
    {"line feed ending the needle is searched", SourceKind::file, kMiB, "a\n", true, true, true,
     true, NeedleKind::searched, Strategy::reading, Helper::read_ahead, 1},
};

class Plans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plans, FollowFromTheSourceTheOptionsAndTheNeedle) {
  const PlanCase& c = GetParam();
  RewriteOptions options;
  options.read_ahead = c.read_ahead;
  options.write_behind = c.write_behind;
  if (c.can_spill) options.open_spill = [] { return std::unique_ptr<SpillStore>(); };
  const RunPlan plan = plan_run(options, traits(c.source, c.size), c.needle, c.threads);
  EXPECT_EQ(plan.needle, c.needle_kind);
  EXPECT_EQ(plan.strategy, c.strategy);
  EXPECT_EQ(plan.helper, c.helper);
  EXPECT_EQ(plan.parts, c.parts);
  EXPECT_EQ(plan.block_size, options.block_size);
  EXPECT_EQ(plan.keep_limit, c.keep_limit);
  // The window takes a block and an occurrence that ends in it; reading
  // ahead, the room in front of the block; a stream, its held line.
  std::size_t window = options.block_size + std::string_view(c.needle).size();
  if (c.helper == Helper::read_ahead) {
    window += read_ahead_headroom(options.block_size, std::string_view(c.needle).size());
  }
  if (c.strategy == Strategy::stream) window += options.stream_keep_limit;
  EXPECT_EQ(plan.window_size, window);
}

INSTANTIATE_TEST_SUITE_P(Table, Plans, ::testing::ValuesIn(kPlans), [](const auto& param_info) {
  return testing::as_test_name(param_info.param.name);
});

TEST(Plan, PartsAreOneACoreEachWorthItsSize) {
  RewriteOptions options;
  options.part_size = 1000;
  const auto parts = [&](std::uint64_t size, std::size_t cores) {
    SourceTraits source{false, true, size};
    source.cores = cores;
    return plan_run(options, source, "x", true).parts;
  };
  EXPECT_EQ(parts(1999, 8), 1u);
  EXPECT_EQ(parts(2000, 8), 2u);
  EXPECT_EQ(parts(2999, 8), 2u);
  EXPECT_EQ(parts(1u << 30, 8), 8u);
  EXPECT_EQ(parts(1u << 30, 3), 3u);
  EXPECT_EQ(parts(1u << 30, 1), 1u);
  EXPECT_EQ(parts(1u << 30, 64), kMaxParts);
  EXPECT_EQ(parts(1u << 30, 0), kMaxParts);  // cores unknown: the cap
  options.max_parts = 1;                     // never
  EXPECT_EQ(parts(1u << 30, 8), 1u);
  // A block of at least one byte, whatever asked.
  options.block_size = 0;
  EXPECT_EQ(plan_run(options, {false, true, 10}, "x", true).block_size, 1u);
}

}  // namespace
}  // namespace relinx
