// SPDX-License-Identifier: MIT
// The run's plan as a table: what kind of source, which options, which
// needle, and the plan that follows.
#include "engine/plan.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "engine/rewrite.hpp"
#include "fixtures.hpp"
#include "memory_io.hpp"
#include "test_names.hpp"

namespace relinx {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

// What the platform says of a source: a file it cannot map (small, or
// another system), one it can map and probe (a big regular file), one seen
// through views with no probe (the mapped test binary, the tests' sources),
// and a pipe.
enum class SourceKind { file, mappable, viewed, pipe };

// What the probe said, where it was asked: mapping costs half the read
// (an Intel Xeon guest, about), or two and a half times (an AMD EPYC one).
enum class Probe { none, cheap_map, dear_map, failed };

SourceTraits traits(SourceKind kind, std::uint64_t size, std::size_t cores, FirstBlock first,
                    Probe probe) {
  SourceTraits source;
  source.can_view = kind == SourceKind::mappable || kind == SourceKind::viewed;
  source.can_reread = kind != SourceKind::pipe;
  source.size = kind == SourceKind::pipe ? 0 : size;
  source.cores = cores;
  source.first_block = first;
  source.can_probe = kind == SourceKind::mappable;
  source.probed = probe != Probe::none;
  if (probe == Probe::cheap_map) source.view_cost = ViewCost{1000, 500};
  if (probe == Probe::dear_map) source.view_cost = ViewCost{1000, 2500};
  return source;
}

struct PlanCase {
  const char* name;
  // What was measured.
  SourceKind source;
  std::uint64_t size;
  std::size_t cores = 8;
  FirstBlock first = FirstBlock::sparse;
  Probe probe = Probe::none;
  const char* needle = "ALERT";
  bool threads = true;
  // Options changed from the tool's.
  bool read_ahead = true;
  bool write_behind = true;
  bool can_spill = true;
  Way way = Way::chosen;
  // The plan expected, but for the window size, checked on its own below.
  NeedleKind needle_kind = NeedleKind::searched;
  Strategy strategy = Strategy::reading;
  WayReason why = WayReason::only_way;
  bool wants_probe = false;
  Helper helper = Helper::read_ahead;
  std::size_t parts = 1;
  std::size_t keep_limit = 128 * 1024;
};

const PlanCase kPlans[] = {
    // Files that cannot be mapped: read, in parts one a core.
    {.name = "small file read, ahead", .source = SourceKind::file, .size = kMiB},
    {.name = "a file of two parts' worth in two",
     .source = SourceKind::file,
     .size = 32 * kMiB,
     .parts = 2},
    {.name = "a bigger file in as many parts as cores",
     .source = SourceKind::file,
     .size = 100 * kMiB,
     .cores = 4,
     .parts = 4},
    {.name = "parts stop at the cap",
     .source = SourceKind::file,
     .size = 1024 * kMiB,
     .cores = 64,
     .parts = kMaxParts},
    {.name = "cores unknown: the cap",
     .source = SourceKind::file,
     .size = 1024 * kMiB,
     .cores = 0,
     .parts = kMaxParts},
    {.name = "one core: one pass", .source = SourceKind::file, .size = 1024 * kMiB, .cores = 1},
    {.name = "dense first block: one pass",
     .source = SourceKind::file,
     .size = 1024 * kMiB,
     .first = FirstBlock::dense},
    {.name = "first block not read: split",
     .source = SourceKind::file,
     .size = 64 * kMiB,
     .first = FirstBlock::unknown,
     .parts = 4},
    {.name = "first block unreadable at an offset: one pass",
     .source = SourceKind::file,
     .size = 64 * kMiB,
     .first = FirstBlock::unreadable},
    {.name = "without threads: one pass in line",
     .source = SourceKind::file,
     .size = 64 * kMiB,
     .threads = false,
     .helper = Helper::none},
    {.name = "without read-ahead: writes behind",
     .source = SourceKind::file,
     .size = kMiB,
     .read_ahead = false,
     .helper = Helper::write_behind},
    {.name = "neither helper",
     .source = SourceKind::file,
     .size = kMiB,
     .read_ahead = false,
     .write_behind = false,
     .helper = Helper::none},
    // Files that can be mapped: the ways weighed whole.
    {.name = "mappable and splittable: read in parts, no probe",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .why = WayReason::in_parts,
     .parts = 8},
    {.name = "two cores: two parts beat a mapped pass",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .cores = 2,
     .why = WayReason::in_parts,
     .parts = 2},
    {.name = "one core, not yet probed: the probe is asked",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .cores = 1,
     .why = WayReason::probe_failed,
     .wants_probe = true},
    {.name = "one core, mapping cheap: mapped",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .cores = 1,
     .probe = Probe::cheap_map,
     .strategy = Strategy::mapped,
     .why = WayReason::probe_maps,
     .helper = Helper::write_behind},
    {.name = "one core, mapping dear: read",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .cores = 1,
     .probe = Probe::dear_map,
     .why = WayReason::probe_reads},
    {.name = "dense short lines, a core to read ahead on: read, no probe",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .first = FirstBlock::dense,
     .probe = Probe::cheap_map,
     .why = WayReason::reads_ahead},
    {.name = "dense short lines, cores not counted: read, no probe",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .cores = 0,
     .first = FirstBlock::dense,
     .why = WayReason::reads_ahead},
    {.name = "dense short lines on one core, mapping cheap: mapped",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .cores = 1,
     .first = FirstBlock::dense,
     .probe = Probe::cheap_map,
     .strategy = Strategy::mapped,
     .why = WayReason::probe_maps,
     .helper = Helper::write_behind},
    {.name = "dense short lines, not reading ahead: the probe decides",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .first = FirstBlock::dense,
     .probe = Probe::cheap_map,
     .read_ahead = false,
     .strategy = Strategy::mapped,
     .why = WayReason::probe_maps,
     .helper = Helper::write_behind},
    {.name = "long lines, mapping cheap: mapped",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .first = FirstBlock::long_lines,
     .probe = Probe::cheap_map,
     .strategy = Strategy::mapped,
     .why = WayReason::probe_maps,
     .helper = Helper::write_behind},
    {.name = "long lines, mapping dear: read in one pass",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .first = FirstBlock::long_lines,
     .probe = Probe::dear_map,
     .why = WayReason::probe_reads},
    {.name = "long lines, the probe failed: read",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .first = FirstBlock::long_lines,
     .probe = Probe::failed,
     .why = WayReason::probe_failed},
    {.name = "every line: one pass either way, the probe asked",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .needle = "",
     .needle_kind = NeedleKind::every_line,
     .why = WayReason::probe_failed,
     .wants_probe = true},
    {.name = "told to map",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .way = Way::mapped,
     .strategy = Strategy::mapped,
     .why = WayReason::told,
     .helper = Helper::write_behind},
    {.name = "told to read",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .cores = 1,
     .probe = Probe::cheap_map,
     .way = Way::read,
     .why = WayReason::told},
    {.name = "viewed without a probe: mapped",
     .source = SourceKind::viewed,
     .size = 256 * kMiB,
     .cores = 1,
     .strategy = Strategy::mapped,
     .why = WayReason::not_probed,
     .helper = Helper::write_behind},
    {.name = "viewed and splittable: read in parts",
     .source = SourceKind::viewed,
     .size = 256 * kMiB,
     .why = WayReason::in_parts,
     .parts = 8},
    // Streams and needles.
    {.name = "pipe writes behind and spills",
     .source = SourceKind::pipe,
     .size = 0,
     .strategy = Strategy::stream,
     .helper = Helper::write_behind,
     .keep_limit = 2 * kMiB},
    {.name = "pipe with nowhere to spill holds lines whole",
     .source = SourceKind::pipe,
     .size = 0,
     .can_spill = false,
     .strategy = Strategy::stream,
     .helper = Helper::write_behind,
     .keep_limit = kKeepWhole},
    {.name = "empty needle: every line, no parts",
     .source = SourceKind::file,
     .size = 64 * kMiB,
     .needle = "",
     .needle_kind = NeedleKind::every_line},
    {.name = "line feed inside the needle matches none",
     .source = SourceKind::file,
     .size = 64 * kMiB,
     .needle = "a\nb",
     .needle_kind = NeedleKind::matches_none},
    {.name = "line feed ending the needle is searched",
     .source = SourceKind::file,
     .size = kMiB,
     .needle = "a\n"},
};

class Plans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plans, FollowFromWhatWasMeasuredTheOptionsAndTheNeedle) {
  const PlanCase& c = GetParam();
  RewriteOptions options;
  options.read_ahead = c.read_ahead;
  options.write_behind = c.write_behind;
  options.way = c.way;
  if (c.can_spill) options.open_spill = [] { return std::unique_ptr<SpillStore>(); };
  const SourceTraits measured = traits(c.source, c.size, c.cores, c.first, c.probe);
  const RunPlan plan = plan_run(options, measured, c.needle, c.threads);
  EXPECT_EQ(plan.needle, c.needle_kind);
  EXPECT_EQ(plan.strategy, c.strategy) << name_of(plan.strategy);
  EXPECT_EQ(plan.why, c.why) << name_of(plan.why);
  EXPECT_EQ(plan.wants_probe, c.wants_probe);
  EXPECT_EQ(plan.helper, c.helper) << name_of(plan.helper);
  EXPECT_EQ(plan.parts, c.parts);
  EXPECT_EQ(plan.block_size, options.block_size);
  EXPECT_EQ(plan.keep_limit, c.keep_limit);
  EXPECT_EQ(plan.measured, measured);
  // The window takes a block and an occurrence that ends in it; reading
  // ahead, the room in front of the block; a stream, its held line.
  std::size_t window = options.block_size + std::string_view(c.needle).size();
  if (c.helper == Helper::read_ahead) {
    window += read_ahead_headroom(options.block_size, std::string_view(c.needle).size());
  }
  if (c.strategy == Strategy::stream) window += options.stream_keep_limit;
  EXPECT_EQ(plan.window_size, window);
}

// A failing case is named, not dumped as bytes.
void PrintTo(const PlanCase& c, std::ostream* out) {
  *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, Plans, ::testing::ValuesIn(kPlans), [](const auto& param_info) {
  return testing::as_test_name(param_info.param.name);
});

// Reading ahead, a second helper writes behind where there are cores for
// three threads, or where they were not counted; a source that is not read
// ahead, or writes in line, has none.
TEST(Plan, WritesBehindTooWhereThereAreCoresForThreeThreads) {
  struct Case {
    SourceKind source;
    std::size_t cores;
    bool write_behind;
    bool too;
  };
  for (const Case c :
       {Case{SourceKind::file, 1, true, false}, Case{SourceKind::file, 2, true, false},
        Case{SourceKind::file, 3, true, true}, Case{SourceKind::file, 8, true, true},
        Case{SourceKind::file, 0, true, true}, Case{SourceKind::file, 8, false, false},
        Case{SourceKind::pipe, 8, true, false}, Case{SourceKind::viewed, 1, true, false}}) {
    SCOPED_TRACE(std::to_string(c.cores) + " cores" + (c.write_behind ? "" : ", writes in line"));
    RewriteOptions options;
    options.write_behind = c.write_behind;
    const RunPlan plan =
        plan_run(options, traits(c.source, kMiB, c.cores, FirstBlock::sparse, Probe::none), "x");
    EXPECT_EQ(plan.writes_behind_too, c.too);
  }
}

// Long lines have no second helper, whatever the cores: the writer would
// wait on a line's start read again in pieces.
TEST(Plan, WritesBehindTooNotForLongLines) {
  const RewriteOptions options;
  const RunPlan plan = plan_run(
      options, traits(SourceKind::file, 256 * kMiB, 8, FirstBlock::long_lines, Probe::none), "x");
  EXPECT_EQ(plan.helper, Helper::read_ahead);
  EXPECT_FALSE(plan.writes_behind_too);
}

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

// Under a cgroup's memory limit the process is killed, not told memory
// ran out: the later parts (each its output and its window, 2.5 MiB with
// the tool's options) take at most half the limit.
TEST(Plan, PartsStayWithinAMemoryLimit) {
  const RewriteOptions options;
  const auto parts = [&](std::uint64_t memory) {
    SourceTraits source = traits(SourceKind::file, 1024 * kMiB, 8, FirstBlock::sparse, Probe::none);
    source.memory = memory;
    return plan_run(options, source, "x", true).parts;
  };
  const struct {
    std::uint64_t memory;
    std::size_t parts;
  } cases[] = {
      {0, kMaxParts},  // no limit known
      {3 * kMiB, 1},   // a container's few MiB: one pass
      {5 * kMiB, 2},   // room for one later part
      {12 * kMiB, 3},  // two
      {1024 * kMiB, kMaxParts},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parts(c.memory), c.parts) << c.memory << " bytes";
  }
}

// The memory a plan can go without: where it cannot be had, the run takes
// the plan's fallback, says so, and gives the same bytes.
struct MemoryCase {
  const char* name;
  unsigned refused;  // MemoryUse bits
  Helper helper;
  std::size_t parts;
  std::vector<Fallback> said;
  bool reads_ahead;  // told that reading ahead started
};

const MemoryCase kMemoryCases[] = {
    {"all had", 0, Helper::read_ahead, 3, {}, true},
    {"no memory to read ahead: writes behind",
     kReadAheadMemory,
     Helper::write_behind,
     3,
     {Fallback::no_read_ahead_memory},
     false},
    {"no memory to prescan: reads ahead, scans itself",
     kPrescanMemory,
     Helper::read_ahead,
     3,
     {Fallback::no_prescan_memory},
     true},
    {"no memory for either helper: all in line",
     kReadAheadMemory | kWriteBehindMemory,
     Helper::none,
     3,
     {Fallback::no_read_ahead_memory, Fallback::no_write_behind_memory},
     false},
    {"no memory for the later parts: one pass",
     kPartsMemory,
     Helper::read_ahead,
     1,
     {Fallback::no_parts_memory},
     true},
};

class PlanMemory : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(PlanMemory, GoesWithoutWhatCannotBeHad) {
  const MemoryCase& c = GetParam();
  struct Told final : RunObserver {
    void planned(const RunPlan& plan) override { plans.push_back(plan); }
    void fell_back(Fallback fallback) override { said.push_back(fallback); }
    void read_ahead_started() override { ++started; }
    std::vector<RunPlan> plans;
    std::vector<Fallback> said;
    int started = 0;
  };
  // Dense, so that the read-ahead starts and the prescan runs.
  const std::string input = testing::numbered_lines(20000, 2);
  testing::MemorySource source(input);
  testing::StringSink sink;
  Told told;
  RewriteOptions options{4096, 4096};
  options.part_size = 1;
  options.max_parts = 3;
  options.parts_even_if_dense = true;
  options.prescan_when = PrescanWhen::every_other_block;
  options.refuse_memory = c.refused;
  options.observer = &told;
  ASSERT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::ok);
  EXPECT_TRUE(testing::same_bytes(sink.data, testing::reference_rewrite(input, "hit", "HIT")));
  ASSERT_EQ(told.plans.size(), 1u);
  EXPECT_EQ(told.plans[0].helper, c.helper) << name_of(told.plans[0].helper);
  EXPECT_EQ(told.plans[0].parts, c.parts);
  EXPECT_EQ(told.said, c.said);
  EXPECT_EQ(told.started > 0, c.reads_ahead) << told.started;
}

// A plan that reads ahead starts only once lines are rewritten densely:
// a sparse file is never read ahead, and nothing says it was.
TEST(PlanObserver, HearsWhetherReadingAheadStarted) {
  for (const std::size_t every : {std::size_t{1}, std::size_t{5000}}) {
    struct Started final : RunObserver {
      void planned(const RunPlan&) override {}
      void fell_back(Fallback) override {}
      void read_ahead_started() override { ++started; }
      int started = 0;
    } told;
    const std::string input = testing::numbered_lines(50000, every);
    testing::MemorySource source(input);
    testing::StringSink sink;
    RewriteOptions options{4096, 4096};
    options.max_parts = 1;
    options.observer = &told;
    ASSERT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::ok);
    EXPECT_EQ(told.started, every == 1 ? 1 : 0) << "every " << every << "th line hit";
  }
}

void PrintTo(const MemoryCase& c, std::ostream* out) {
  *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, PlanMemory, ::testing::ValuesIn(kMemoryCases),
                         [](const auto& param_info) {
                           return testing::as_test_name(param_info.param.name);
                         });

}  // namespace
}  // namespace relinx
