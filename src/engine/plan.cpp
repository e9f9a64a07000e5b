// SPDX-License-Identifier: MIT
// The one place a run's way is decided: see plan.hpp.
#include "engine/plan.hpp"

#include <algorithm>
#include <cstring>

#include "bytes.hpp"

namespace relinx {
namespace {

// How many times faster N readers of N ranges of a file in the page cache
// read it than one reader, in tenths, for N = 1 to 8 and more: `dd bs=256K`
// readers side by side over a 256 MiB file on an AMD EPYC KVM guest, 34,
// 21, 14 and 12 ms for 1, 2, 4 and 8 readers; the counts between them
// interpolated. An Intel Xeon KVM guest, shared with other work: 76, 65,
// 58 and 41 ms, about as far from one reader at two.
constexpr unsigned kReadSpeedupTenths[] = {10, 16, 20, 24, 25, 26, 27, 28};

unsigned read_speedup_tenths(std::size_t readers) {
  constexpr std::size_t kKnown = sizeof kReadSpeedupTenths / sizeof kReadSpeedupTenths[0];
  return kReadSpeedupTenths[std::min(std::max<std::size_t>(readers, 1), kKnown) - 1];
}

// The most workers reading chunks that a mapped pass has been seen to
// beat, on any host: a mapped pass is one thread (the populating one only
// runs ahead of it). Read by more workers, a file is read without a probe.
// Measured, 256 MiB with no match, medians of interleaved runs: on the
// Intel guest the mapped-scan floor took 0.87 of `cat` and two `dd`
// readers 0.86; on the AMD guest a mapped pass took 1.2-1.3 of `cat` and
// two readers 0.62.
constexpr std::size_t kMappedBeatsUpTo = 1;

// How many workers would rewrite the file in chunks: one a usable core
// but the one that writes, at least one where there are two cores, none on
// one core (no thread at all) or where the file is a single chunk. Cores
// unknown: as many as the options allow.
std::size_t workers_if_read(const RewriteOptions& options, const SourceTraits& source,
                            NeedleKind needle, bool threads) {
  if (!threads || needle != NeedleKind::searched || !source.can_reread) return 0;
  if (source.offsets == Offsets::unreadable || source.cores == 1) return 0;
  const std::uint64_t chunk = std::max<std::size_t>(options.chunk_size, 1);
  if (source.size <= chunk) return 0;
  std::uint64_t workers = std::min(options.max_workers, kMaxWorkers);
  if (source.cores != 0) workers = std::min<std::uint64_t>(workers, source.cores - 1);
  if (source.memory != 0) {
    // Each worker reads into a window of its own and holds a chunk's
    // output. Past a cgroup's memory limit the process is killed, not told
    // that memory ran out: the workers take at most half of it.
    const std::uint64_t worker_memory = options.chunk_output + 2 * options.block_size;
    workers = std::min<std::uint64_t>(
        workers, source.memory / 2 / std::max<std::uint64_t>(worker_memory, 1));
  }
  const std::uint64_t chunks = (source.size - 1) / chunk + 1;
  return static_cast<std::size_t>(std::min(workers, chunks));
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
  const std::size_t workers = workers_if_read(options, source, plan.needle, threads);
  plan.strategy = source.can_reread ? Strategy::reading : Strategy::stream;
  if (source.can_view) {
    if (options.way != Way::chosen) {
      plan.why = WayReason::told;
      if (options.way == Way::mapped) plan.strategy = Strategy::mapped;
    } else if (workers > kMappedBeatsUpTo) {
      plan.why = WayReason::in_chunks;
    } else if (source.view_cost) {
      // The two ways as they will run: a mapped pass on this thread against
      // the file read by `workers` workers (or in one pass), each as the
      // probe timed it.
      const ViewCost cost = *source.view_cost;
      const bool maps = cost.mapped_ns * read_speedup_tenths(workers) <= cost.read_ns * 10;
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
  // A file read in chunks, on workers, written in order by the caller; any
  // other run in one pass, its output written behind on a thread of its
  // own where there is a core for it. One core: no thread at all.
  if (plan.strategy == Strategy::reading && workers != 0) {
    if (source.offsets == Offsets::unknown) {
      plan.wants_offsets = true;
    } else {
      plan.helper = Helper::chunks;
      plan.workers = workers;
      plan.chunk_size = std::max<std::size_t>(options.chunk_size, 1);
    }
  }
  if (plan.helper == Helper::none && threads && options.write_behind && source.cores != 1) {
    plan.helper = Helper::write_behind;
  }
  plan.block_size = std::max<std::size_t>(options.block_size, 1);
  // Half a block of a line is kept in the window; the rest of a longer
  // line is read again on a hit, or from a stream spilled, or with nowhere
  // to spill held whole.
  plan.keep_limit = plan.strategy != Strategy::stream ? plan.block_size / 2
                    : options.open_spill              ? options.stream_keep_limit
                                                      : kKeepWhole;
  // The window holds a block and the tail of the one before it, where an
  // occurrence that ends in the new block starts; read from a file, with
  // room in front of the block for what a refill keeps (at most the keep
  // limit, or the needle's size), so that every read asks for a whole
  // block. A stream's window holds a line up to the keep limit as well,
  // and a read after it (see ReadWindows::read_after): it then never grows.
  // A source seen through views reads into the window only when a view
  // cannot be had.
  plan.window_size = plan.block_size + needle.size();
  if (plan.strategy == Strategy::reading) plan.window_size += plan.keep_limit + needle.size();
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
    case Helper::write_behind:
      return "write-behind";
    case Helper::chunks:
      return "chunks";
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
    case Fallback::no_write_behind_memory:
      return "no memory to write behind";
    case Fallback::no_worker_memory:
      return "no memory for every worker: fewer workers";
    case Fallback::no_thread:
      return "no thread to write behind";
    case Fallback::no_worker_thread:
      return "no thread for every worker: fewer workers";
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
    case WayReason::in_chunks:
      return "in-chunks";
    case WayReason::probe_maps:
      return "probe-maps";
    case WayReason::probe_reads:
      return "probe-reads";
    case WayReason::probe_failed:
      return "probe-failed";
  }
  return "?";
}

const char* name_of(Offsets offsets) {
  switch (offsets) {
    case Offsets::unknown:
      return "unknown";
    case Offsets::readable:
      return "readable";
    case Offsets::unreadable:
      return "unreadable";
  }
  return "?";
}

}  // namespace relinx
