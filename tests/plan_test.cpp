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

SourceTraits traits(SourceKind kind, std::uint64_t size, std::size_t cores, Offsets offsets,
                    Probe probe) {
  SourceTraits source;
  source.can_view = kind == SourceKind::mappable || kind == SourceKind::viewed;
  source.can_reread = kind != SourceKind::pipe;
  source.size = kind == SourceKind::pipe ? 0 : size;
  source.cores = cores;
  source.offsets = offsets;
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
  Offsets offsets = Offsets::readable;
  Probe probe = Probe::none;
  const char* needle = "ALERT";
  bool threads = true;
  // Options changed from the tool's.
  std::size_t max_workers = kMaxWorkers;
  bool write_behind = true;
  bool can_spill = true;
  Way way = Way::chosen;
  // The plan expected, but for the window size, checked on its own below.
  NeedleKind needle_kind = NeedleKind::searched;
  Strategy strategy = Strategy::reading;
  WayReason why = WayReason::only_way;
  bool wants_probe = false;
  bool wants_offsets = false;
  Helper helper = Helper::chunks;
  std::size_t workers = 7;
  std::size_t keep_limit = 128 * 1024;
};

const PlanCase kPlans[] = {
    // Files that cannot be mapped: read in chunks, a worker a core but the
    // writer's.
    {.name = "a file in chunks, a worker a core but one",
     .source = SourceKind::file,
     .size = 64 * kMiB},
    {.name = "two cores: one worker beside the writer",
     .source = SourceKind::file,
     .size = 64 * kMiB,
     .cores = 2,
     .workers = 1},
    {.name = "workers stop at the cap",
     .source = SourceKind::file,
     .size = 1024 * kMiB,
     .cores = 64,
     .workers = kMaxWorkers},
    {.name = "cores unknown: the cap",
     .source = SourceKind::file,
     .size = 1024 * kMiB,
     .cores = 0,
     .workers = kMaxWorkers},
    {.name = "no more workers than chunks",
     .source = SourceKind::file,
     .size = 3 * kMiB,
     .workers = 3},
    {.name = "one chunk: one pass, written behind",
     .source = SourceKind::file,
     .size = kMiB,
     .helper = Helper::write_behind,
     .workers = 0},
    {.name = "one core: one pass, no thread at all",
     .source = SourceKind::file,
     .size = 1024 * kMiB,
     .cores = 1,
     .helper = Helper::none,
     .workers = 0},
    {.name = "offsets not asked yet: asked, written behind until then",
     .source = SourceKind::file,
     .size = 64 * kMiB,
     .offsets = Offsets::unknown,
     .wants_offsets = true,
     .helper = Helper::write_behind,
     .workers = 0},
    {.name = "unreadable at an offset: one pass, written behind",
     .source = SourceKind::file,
     .size = 64 * kMiB,
     .offsets = Offsets::unreadable,
     .helper = Helper::write_behind,
     .workers = 0},
    {.name = "without threads: one pass in line",
     .source = SourceKind::file,
     .size = 64 * kMiB,
     .threads = false,
     .helper = Helper::none,
     .workers = 0},
    {.name = "no workers: one pass, written behind",
     .source = SourceKind::file,
     .size = 64 * kMiB,
     .max_workers = 0,
     .helper = Helper::write_behind,
     .workers = 0},
    {.name = "neither workers nor writing behind",
     .source = SourceKind::file,
     .size = 64 * kMiB,
     .max_workers = 0,
     .write_behind = false,
     .helper = Helper::none,
     .workers = 0},
    {.name = "chunks whether or not it writes behind",
     .source = SourceKind::file,
     .size = 64 * kMiB,
     .write_behind = false},
    // Files that can be mapped: the ways weighed whole.
    {.name = "mappable, more workers than a mapped pass beats: in chunks, no probe",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .why = WayReason::in_chunks},
    {.name = "two cores, not yet probed: the probe is asked",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .cores = 2,
     .why = WayReason::probe_failed,
     .wants_probe = true,
     .workers = 1},
    {.name = "two cores, mapping dear: one worker",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .cores = 2,
     .probe = Probe::dear_map,
     .why = WayReason::probe_reads,
     .workers = 1},
    {.name = "two cores, mapping cheap: mapped, written behind",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .cores = 2,
     .probe = Probe::cheap_map,
     .strategy = Strategy::mapped,
     .why = WayReason::probe_maps,
     .helper = Helper::write_behind,
     .workers = 0},
    {.name = "one core, not yet probed: the probe is asked",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .cores = 1,
     .why = WayReason::probe_failed,
     .wants_probe = true,
     .helper = Helper::none,
     .workers = 0},
    {.name = "one core, mapping cheap: mapped, no thread",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .cores = 1,
     .probe = Probe::cheap_map,
     .strategy = Strategy::mapped,
     .why = WayReason::probe_maps,
     .helper = Helper::none,
     .workers = 0},
    {.name = "one core, mapping dear: read, no thread",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .cores = 1,
     .probe = Probe::dear_map,
     .why = WayReason::probe_reads,
     .helper = Helper::none,
     .workers = 0},
    {.name = "the probe failed: read",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .cores = 2,
     .probe = Probe::failed,
     .why = WayReason::probe_failed,
     .workers = 1},
    {.name = "every line: one pass either way, the probe asked",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .needle = "",
     .needle_kind = NeedleKind::every_line,
     .why = WayReason::probe_failed,
     .wants_probe = true,
     .helper = Helper::write_behind,
     .workers = 0},
    {.name = "told to map",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .way = Way::mapped,
     .strategy = Strategy::mapped,
     .why = WayReason::told,
     .helper = Helper::write_behind,
     .workers = 0},
    {.name = "told to read",
     .source = SourceKind::mappable,
     .size = 256 * kMiB,
     .cores = 1,
     .probe = Probe::cheap_map,
     .way = Way::read,
     .why = WayReason::told,
     .helper = Helper::none,
     .workers = 0},
    {.name = "viewed without a probe: mapped",
     .source = SourceKind::viewed,
     .size = 256 * kMiB,
     .cores = 1,
     .strategy = Strategy::mapped,
     .why = WayReason::not_probed,
     .helper = Helper::none,
     .workers = 0},
    {.name = "viewed, many cores: in chunks",
     .source = SourceKind::viewed,
     .size = 256 * kMiB,
     .why = WayReason::in_chunks},
    // Streams and needles.
    {.name = "pipe writes behind and spills",
     .source = SourceKind::pipe,
     .size = 0,
     .strategy = Strategy::stream,
     .helper = Helper::write_behind,
     .workers = 0,
     .keep_limit = 2 * kMiB},
    {.name = "pipe on one core: no thread",
     .source = SourceKind::pipe,
     .size = 0,
     .cores = 1,
     .strategy = Strategy::stream,
     .helper = Helper::none,
     .workers = 0,
     .keep_limit = 2 * kMiB},
    {.name = "pipe with nowhere to spill holds lines whole",
     .source = SourceKind::pipe,
     .size = 0,
     .can_spill = false,
     .strategy = Strategy::stream,
     .helper = Helper::write_behind,
     .workers = 0,
     .keep_limit = kKeepWhole},
    {.name = "empty needle: every line, no chunks",
     .source = SourceKind::file,
     .size = 64 * kMiB,
     .needle = "",
     .needle_kind = NeedleKind::every_line,
     .helper = Helper::write_behind,
     .workers = 0},
    {.name = "line feed inside the needle matches none",
     .source = SourceKind::file,
     .size = 64 * kMiB,
     .needle = "a\nb",
     .needle_kind = NeedleKind::matches_none,
     .helper = Helper::write_behind,
     .workers = 0},
    {.name = "line feed ending the needle is searched",
     .source = SourceKind::file,
     .size = 64 * kMiB,
     .needle = "a\n"},
};

class Plans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(Plans, FollowFromWhatWasMeasuredTheOptionsAndTheNeedle) {
  const PlanCase& c = GetParam();
  RewriteOptions options;
  options.max_workers = c.max_workers;
  options.write_behind = c.write_behind;
  options.way = c.way;
  if (c.can_spill) options.open_spill = [] { return std::unique_ptr<SpillStore>(); };
  const SourceTraits measured = traits(c.source, c.size, c.cores, c.offsets, c.probe);
  const RunPlan plan = plan_run(options, measured, c.needle, c.threads);
  EXPECT_EQ(plan.needle, c.needle_kind);
  EXPECT_EQ(plan.strategy, c.strategy) << name_of(plan.strategy);
  EXPECT_EQ(plan.why, c.why) << name_of(plan.why);
  EXPECT_EQ(plan.wants_probe, c.wants_probe);
  EXPECT_EQ(plan.wants_offsets, c.wants_offsets);
  EXPECT_EQ(plan.helper, c.helper) << name_of(plan.helper);
  EXPECT_EQ(plan.workers, c.workers);
  EXPECT_EQ(plan.chunk_size, c.helper == Helper::chunks ? options.chunk_size : 0);
  EXPECT_EQ(plan.block_size, options.block_size);
  EXPECT_EQ(plan.keep_limit, c.keep_limit);
  EXPECT_EQ(plan.measured, measured);
  // The window takes a block and an occurrence that ends in it; read from
  // a file, room in front of the block for what a refill keeps; a stream,
  // its held line.
  const std::size_t needle = std::string_view(c.needle).size();
  std::size_t window = options.block_size + needle;
  if (c.strategy == Strategy::reading) window += options.block_size / 2 + needle;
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

TEST(Plan, WorkersAreACoreEachButTheWritersNoMoreThanChunks) {
  RewriteOptions options;
  options.chunk_size = 1000;
  const auto workers = [&](std::uint64_t size, std::size_t cores) {
    SourceTraits source{false, true, size};
    source.cores = cores;
    source.offsets = Offsets::readable;
    return plan_run(options, source, "x", true).workers;
  };
  EXPECT_EQ(workers(1000, 8), 0u);  // one chunk
  EXPECT_EQ(workers(1001, 8), 2u);
  EXPECT_EQ(workers(2999, 8), 3u);
  EXPECT_EQ(workers(1u << 30, 8), 7u);
  EXPECT_EQ(workers(1u << 30, 3), 2u);
  EXPECT_EQ(workers(1u << 30, 2), 1u);
  EXPECT_EQ(workers(1u << 30, 1), 0u);
  EXPECT_EQ(workers(1u << 30, 64), kMaxWorkers);
  EXPECT_EQ(workers(1u << 30, 0), kMaxWorkers);  // cores unknown: the cap
  options.max_workers = 0;                       // never
  EXPECT_EQ(workers(1u << 30, 8), 0u);
  // A block and a chunk of at least one byte, whatever asked.
  options.block_size = 0;
  options.chunk_size = 0;
  options.max_workers = 2;
  SourceTraits source{false, true, 10};
  source.offsets = Offsets::readable;
  const RunPlan plan = plan_run(options, source, "x", true);
  EXPECT_EQ(plan.block_size, 1u);
  EXPECT_EQ(plan.chunk_size, 1u);
}

// The plan asks for whether the file reads at offsets only where chunks
// hang on it, and the engine asks the source once: a source that cannot
// is rewritten in one pass.
TEST(Plan, AsksWhetherTheFileReadsAtOffsetsWhereChunksHangOnIt) {
  struct Told final : RunObserver {
    void planned(const RunPlan& plan) override { plans.push_back(plan); }
    void fell_back(Fallback) override {}
    std::vector<RunPlan> plans;
  };
  struct NoOffsets final : ByteSource {
    explicit NoOffsets(std::string_view text) : inner(text) {}
    std::ptrdiff_t read(char* dst, std::size_t capacity) override {
      return inner.read(dst, capacity);
    }
    bool can_reread() const override { return true; }
    bool read_at(std::uint64_t offset, char* dst, std::size_t size) override {
      return inner.read_at(offset, dst, size);
    }
    std::uint64_t size() const override { return inner.size(); }
    testing::MemorySource inner;
  };
  const std::string input = testing::numbered_lines(2000, 3);
  for (const bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "reads at offsets" : "reads only in order");
    testing::MemorySource offsets(input);
    NoOffsets in_order(input);
    ByteSource& source = readable ? static_cast<ByteSource&>(offsets) : in_order;
    Told told;
    RewriteOptions options{64, 64};
    testing::use_threads(options, true, 1000);
    options.observer = &told;
    testing::StringSink sink;
    ASSERT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::ok);
    EXPECT_EQ(sink.data, testing::reference_rewrite(input, "hit", "HIT"));
    ASSERT_EQ(told.plans.size(), 1u);
    EXPECT_EQ(told.plans[0].measured.offsets, readable ? Offsets::readable : Offsets::unreadable);
    EXPECT_EQ(told.plans[0].helper, readable ? Helper::chunks : Helper::write_behind);
  }
}

// Under a cgroup's memory limit the process is killed, not told memory
// ran out: the workers (each a chunk's output and its window, 1.75 MiB
// with the tool's options) take at most half the limit.
TEST(Plan, WorkersStayWithinAMemoryLimit) {
  const RewriteOptions options;
  const auto workers = [&](std::uint64_t memory) {
    SourceTraits source = traits(SourceKind::file, 1024 * kMiB, 8, Offsets::readable, Probe::none);
    source.memory = memory;
    return plan_run(options, source, "x", true).workers;
  };
  const struct {
    std::uint64_t memory;
    std::size_t workers;
  } cases[] = {
      {0, 7},         // no limit known: a core each but the writer's
      {3 * kMiB, 0},  // a container's few MiB: one pass
      {5 * kMiB, 1},  // room for one worker
      {12 * kMiB, 3}, {1024 * kMiB, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workers(c.memory), c.workers) << c.memory << " bytes";
  }
}

// The memory a plan can go without: where it cannot be had, the run takes
// the plan's fallback, says so, and gives the same bytes.
struct MemoryCase {
  const char* name;
  unsigned refused;  // MemoryUse bits
  Helper helper;
  std::size_t workers;
  std::vector<Fallback> said;
};

const MemoryCase kMemoryCases[] = {
    {"all had", 0, Helper::chunks, 3, {}},
    {"no memory for workers: one pass, written behind",
     kWorkerMemory,
     Helper::write_behind,
     0,
     {Fallback::no_worker_memory}},
    {"no memory for workers nor to write behind: all in line",
     kWorkerMemory | kWriteBehindMemory,
     Helper::none,
     0,
     {Fallback::no_worker_memory, Fallback::no_write_behind_memory}},
};

class PlanMemory : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(PlanMemory, GoesWithoutWhatCannotBeHad) {
  const MemoryCase& c = GetParam();
  struct Told final : RunObserver {
    void planned(const RunPlan& plan) override { plans.push_back(plan); }
    void fell_back(Fallback fallback) override { said.push_back(fallback); }
    std::vector<RunPlan> plans;
    std::vector<Fallback> said;
  };
  const std::string input = testing::numbered_lines(20000, 2);
  testing::MemorySource source(input);
  testing::StringSink sink;
  Told told;
  RewriteOptions options{4096, 4096};
  testing::use_threads(options, true, 8192);
  options.refuse_memory = c.refused;
  options.observer = &told;
  ASSERT_EQ(rewrite_lines(source, sink, "hit", "HIT", options), RewriteResult::ok);
  EXPECT_TRUE(testing::same_bytes(sink.data, testing::reference_rewrite(input, "hit", "HIT")));
  ASSERT_EQ(told.plans.size(), 1u);
  EXPECT_EQ(told.plans[0].helper, c.helper) << name_of(told.plans[0].helper);
  EXPECT_EQ(told.plans[0].workers, c.workers);
  EXPECT_EQ(told.said, c.said);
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
