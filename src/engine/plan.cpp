// SPDX-License-Identifier: MIT
// The one place a run's way is decided: see plan.hpp.
#include "engine/plan.hpp"

#include <algorithm>
#include <cstring>

#include "bytes.hpp"

namespace relinx {
namespace {

// How many times faster N readers of N ranges of a file in the page cache
// read it than one reader, in tenths, for N = 1 to kMaxParts: `dd bs=256K`
// readers side by side over a 256 MiB file on an AMD EPYC KVM guest, 34,
// 21, 14 and 12 ms for 1, 2, 4 and 8 readers; the counts between them
// interpolated. An Intel Xeon KVM guest, shared with other work: 76, 65,
// 58 and 41 ms, about as far from one reader at two.
constexpr unsigned kReadSpeedupTenths[kMaxParts] = {10, 16, 20, 24, 25, 26, 27, 28};

// The most parts read that a mapped pass has been seen to beat, on any
// host: a mapped pass is one thread (the populating one only runs ahead of
// it). Read in more parts, a file is read without a probe. Measured, 256
// MiB with no match, medians of interleaved runs: on the Intel guest the
// mapped-scan floor took 0.87 of `cat` and two `dd` readers 0.86; on the
// AMD guest a mapped pass took 1.2-1.3 of `cat` and two readers 0.62.
constexpr std::size_t kMappedBeatsUpTo = 1;

// How many parts the file would be read in: one a core, each worth its
// thread's start and the look for its first line, where its first block
// is not dense with hits.
std::size_t parts_if_read(const RewriteOptions& options, const SourceTraits& source,
                          NeedleKind needle, bool threads) {
  if (!threads || needle != NeedleKind::searched || !source.can_reread || source.size < 2) return 1;
  if (source.first_block == FirstBlock::unreadable) return 1;
  const bool dense =
      source.first_block == FirstBlock::dense || source.first_block == FirstBlock::long_lines;
  if (dense && !options.parts_even_if_dense) return 1;
  const std::uint64_t worth = std::max<std::uint64_t>(options.part_size, 1);
  std::uint64_t parts = std::clamp<std::size_t>(options.max_parts, 1, kMaxParts);
  if (source.cores != 0) parts = std::min<std::uint64_t>(parts, source.cores);
  if (source.memory != 0) {
    // Each later part gathers its output and reads into a window of its
    // own. Past a cgroup's memory limit the process is killed, not told
    // that memory ran out: the later parts take at most half of it.
    const std::uint64_t part_memory = options.part_output + 2 * options.block_size;
    parts = std::min<std::uint64_t>(
        parts, 1 + source.memory / 2 / std::max<std::uint64_t>(part_memory, 1));
  }
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(parts, source.size / worth)));
}

// Whether a file read in one pass, its lines short and rewritten densely,
// is read ahead on a core beside the engine's: the copy out of the page
// cache then runs on the reading thread, while a mapped pass copies every
// rewritten byte out of its views on the engine's own. The probe, which
// times one scan against another on one thread, cannot see that. Intel
// Xeon guest, 8 cores, idle, 256 MiB to disk (synced before each run),
// read against mapped, means of 15 (hyperfine): 50% of lines on 2 cores
// 74.4 against 95.8 ms, on 8 59.2 against 99.6; every line 79.7 against
// 79.7 and 75.5 against 81.0. On one core the reader has no core of its own
// and mapping wins (every line 242 against 145 ms), and so it does for long
// lines (the 1 GiB line on 2 cores: 494 against 424 ms), where a hit's
// line is read twice: both stay with the probe. The AMD guest's mapped
// pages cost more still (bench/other-hosts.md), so reading holds there.
bool reads_ahead_on_a_core_of_its_own(const RewriteOptions& options, const SourceTraits& source,
                                      NeedleKind needle, bool threads) {
  return threads && options.read_ahead && needle == NeedleKind::searched &&
         source.first_block == FirstBlock::dense && source.cores != 1;
}

}  // namespace

RunPlan plan_run(const RewriteOptions& options, SourceTraits source, std::string_view needle,
                 bool threads) {
  RunPlan plan;
  plan.measured = source;
  if (needle.empty()) {
    plan.needle = NeedleKind::every_line;
  } else if (std::memchr(needle.data(), kLineFeed, needle.size() - 1) != nullptr) {
    plan.needle = NeedleKind::matches_none;
  }
  const std::size_t read_parts = parts_if_read(options, source, plan.needle, threads);
  plan.strategy = source.can_reread ? Strategy::reading : Strategy::stream;
  if (source.can_view) {
    if (options.way != Way::chosen) {
      plan.why = WayReason::told;
      if (options.way == Way::mapped) plan.strategy = Strategy::mapped;
    } else if (read_parts > kMappedBeatsUpTo) {
      plan.why = WayReason::in_parts;
    } else if (reads_ahead_on_a_core_of_its_own(options, source, plan.needle, threads)) {
      plan.why = WayReason::reads_ahead;
    } else if (source.view_cost) {
      // The two ways as they will run: a mapped pass on this thread against
      // the file read in `read_parts` parts, each as the probe timed it.
      const ViewCost cost = *source.view_cost;
      const bool maps = cost.mapped_ns * kReadSpeedupTenths[read_parts - 1] <= cost.read_ns * 10;
      plan.why = maps ? WayReason::probe_maps : WayReason::probe_reads;
      if (maps) plan.strategy = Strategy::mapped;
    } else if (source.probed) {
      plan.why = WayReason::probe_failed;
    } else if (source.can_probe) {
      // Read until the probe answers.
      plan.wants_probe = true;
      plan.why = WayReason::probe_failed;
    } else {
      plan.why = WayReason::not_probed;
      plan.strategy = Strategy::mapped;
    }
  }
  // Reads ahead for a source that can be re-read (a stream's long line
  // needs the window to grow, which the ring's fixed buffers cannot), else
  // writes behind: one or the other, which IoThread says why. A source seen
  // through views is not read, so its output is written behind.
  if (threads && options.read_ahead && plan.strategy == Strategy::reading) {
    plan.helper = Helper::read_ahead;
    // Where there are cores for three threads (or they were not counted, as
    // for parts), a second helper writes behind; see IoThread.
    // Not for long lines: there the writer waits on a line's start read
    // again in pieces, and the 1 GiB line read on 8 cores took 786 against
    // 494 ms on 2 (hyperfine, means of 6).
    plan.writes_behind_too = options.write_behind && (source.cores == 0 || source.cores >= 3) &&
                             source.first_block != FirstBlock::long_lines;
  } else if (threads && options.write_behind) {
    plan.helper = Helper::write_behind;
  }
  if (plan.strategy == Strategy::reading) plan.parts = read_parts;
  plan.block_size = std::max<std::size_t>(options.block_size, 1);
  // Half a block of a line is kept in the window; the rest of a longer
  // line is read again on a hit, or from a stream spilled, or with nowhere
  // to spill held whole.
  plan.keep_limit = plan.strategy != Strategy::stream ? plan.block_size / 2
                    : options.open_spill              ? options.stream_keep_limit
                                                      : kKeepWhole;
  // The window holds a block and the tail of the one before it, where an
  // occurrence that ends in the new block starts; reading ahead, with room
  // in front of the block for the line it continues. A stream's window
  // holds a line up to the keep limit as well, and a read after it (see
  // LineRewriter::read_after): it then never grows. A source seen through
  // views reads into the window only when a view cannot be had.
  plan.window_size = plan.block_size + needle.size();
  if (plan.helper == Helper::read_ahead) {
    plan.window_size += read_ahead_headroom(plan.block_size, needle.size());
  }
  if (plan.strategy == Strategy::stream) plan.window_size += options.stream_keep_limit;
  return plan;
}

const char* name_of(Strategy strategy) {
  switch (strategy) {
    case Strategy::reading:
      return "read";
    case Strategy::mapped:
      return "mapped";
    case Strategy::stream:
      return "stream";
  }
  return "?";
}

const char* name_of(Helper helper) {
  switch (helper) {
    case Helper::none:
      return "none";
    case Helper::read_ahead:
      return "read-ahead";
    case Helper::write_behind:
      return "write-behind";
  }
  return "?";
}

const char* name_of(NeedleKind needle) {
  switch (needle) {
    case NeedleKind::searched:
      return "searched";
    case NeedleKind::every_line:
      return "every-line";
    case NeedleKind::matches_none:
      return "matches-none";
  }
  return "?";
}

const char* name_of(Fallback fallback) {
  switch (fallback) {
    case Fallback::no_read_ahead_memory:
      return "no memory to read ahead";
    case Fallback::no_prescan_memory:
      return "no memory to prescan lines";
    case Fallback::no_write_behind_memory:
      return "no memory to write behind";
    case Fallback::no_parts_memory:
      return "no memory for every part: fewer parts";
    case Fallback::no_thread:
      return "no second thread";
    case Fallback::parts_no_line_start:
      return "no line start near any part's share: one pass";
    case Fallback::parts_no_thread:
      return "no thread for a part: its range done in line";
    case Fallback::part_redone:
      return "a part failed: done again";
    case Fallback::no_view:
      return "no view: read from here on";
  }
  return "?";
}

}  // namespace relinx

namespace relinx {

const char* name_of(WayReason why) {
  switch (why) {
    case WayReason::only_way:
      return "only-way";
    case WayReason::told:
      return "told";
    case WayReason::not_probed:
      return "not-probed";
    case WayReason::in_parts:
      return "in-parts";
    case WayReason::probe_maps:
      return "probe-maps";
    case WayReason::probe_reads:
      return "probe-reads";
    case WayReason::reads_ahead:
      return "reads-ahead";
    case WayReason::probe_failed:
      return "probe-failed";
  }
  return "?";
}

const char* name_of(FirstBlock first_block) {
  switch (first_block) {
    case FirstBlock::unknown:
      return "unknown";
    case FirstBlock::sparse:
      return "sparse";
    case FirstBlock::dense:
      return "dense";
    case FirstBlock::long_lines:
      return "long-lines";
    case FirstBlock::unreadable:
      return "unreadable";
  }
  return "?";
}

}  // namespace relinx
