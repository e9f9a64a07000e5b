// SPDX-License-Identifier: MIT
#pragma once

// How a run goes, decided once before it starts: what the options ask, what
// the source allows, what the platform measured (the cores, the file's
// size, whether it reads at offsets, what mapping it costs against reading
// it) and what the needle is. The way is chosen here, whole way against
// whole way: a mapped pass against the file read in chunks by as many
// workers as there are cores for. Everything after this follows the plan,
// and where the memory or a thread it names cannot be had, the run falls
// back and says so to whoever observes it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "byte_io.hpp"
#include "engine/engine.hpp"
#include "search/searcher.hpp"

namespace relinx {

// The most workers a run starts, each rewriting chunks of the file on a
// thread of its own (see RewriteOptions::max_workers).
inline constexpr std::size_t kMaxWorkers = 15;

// Which way a source that can be mapped is taken: the one the plan chooses,
// or the one a test binary is told (so that the benchmark times both ways
// of one row side by side).
enum class Way { chosen, mapped, read };

// The memory a run can go without, each with a fallback of its own.
enum MemoryUse : unsigned {
  kWriteBehindMemory = 1,
  kWorkerMemory = 2,
};

struct RewriteOptions {
  // Bytes asked of the source per read. Measured on a 256 MiB log with a
  // match on 0.1% of lines (hyperfine, 15 runs): 64 KiB 66.0 ms, 128 KiB
  // 59.6, 256 KiB 58.3, 512 KiB 58.5, 1 MiB 61.0.
  std::size_t block_size = 256 * 1024;
  // Bytes gathered before a write to the sink.
  std::size_t output_size = 256 * 1024;
  // The search kernels; none named: the fastest this CPU runs.
  std::optional<SearchKernel> kernel{};
  // Null when nobody watches.
  ProgressHook* progress = nullptr;
  // How much of one line a source that cannot be re-read may hold in
  // memory; past it the line's start goes to a spill store, opened when
  // first needed. Without one, such a line is held whole while memory lasts.
  std::size_t stream_keep_limit = 2 * 1024 * 1024;
  std::function<std::unique_ptr<SpillStore>()> open_spill{};
  // On a thread of its own: the output of a run in one pass written while
  // the next lines are scanned.
  bool write_behind = true;
  // A file that can be read at offsets is cut into chunks of `chunk_size`
  // bytes, rewritten by up to `max_workers` workers at once (one a usable
  // core less the one that writes) and written in order (see
  // rewrite_in_chunks); each chunk's output gathered in `chunk_output`
  // bytes before it waits for its turn and streams: a quarter more than a
  // chunk, so that a longer replacement on every line still fits. 0
  // workers: one pass.
  std::size_t chunk_size = 1024 * 1024;
  std::size_t max_workers = kMaxWorkers;
  std::size_t chunk_output = 1024 * 1024 + 256 * 1024;
  Way way = Way::chosen;
  // Tests: the memory of these helpers (MemoryUse bits) refused as if it
  // could not be had, so that each fallback from the plan is taken.
  unsigned refuse_memory = 0;
  // Told the plan and every fallback from it; null when nobody asks.
  class RunObserver* observer = nullptr;
  // The platform's files are text streams (Windows): a UTF-16 source's
  // U+000D U+000A is read as a line end, as its U+000A is, and each line
  // end is written U+000D U+000A, as the platform does with CR LF bytes.
  bool text_streams = false;
};

// How the line rewriter gets its bytes, and so what it does with the start
// of a line too long to hold.
enum class Strategy {
  reading,  // read into the window; a long line's start is read again from the source
  mapped,   // views of the source where its bytes lie; a long line's start is read again
  stream,   // read into the window from a source read once: a long line's start is
            // held, then spilled
};

// What the needle asks of the run.
enum class NeedleKind {
  searched,      // the general case
  every_line,    // empty: it occurs at the start of every line
  matches_none,  // a line feed before its end: it would span two lines
};

// How the run's work is spread over threads: all on the caller's; its
// output written behind on a thread of its own; or the file in chunks, on
// workers, written in order by the caller.
enum class Helper { none, write_behind, chunks };

// A keep limit for a stream with nowhere to spill: its lines are held whole.
inline constexpr std::size_t kKeepWhole = static_cast<std::size_t>(-1);

// Whether the source can be read at offsets from several threads at once
// (ByteSource::read_some_at), which chunks need: a Windows text-mode file
// cannot, its offsets known only as it is read. Asked of the source only
// where the plan would cut it into chunks (RunPlan::wants_offsets).
enum class Offsets { unknown, readable, unreadable };

// What the plan needs to know of a source, and of the host it runs on, as
// the platform and the engine measured them.
struct SourceTraits {
  bool can_view = false;
  bool can_reread = false;
  std::uint64_t size = 0;  // 0 where unknown
  // The cores this process may run on, as the platform counted them; 0
  // where unknown (as many workers as the options allow).
  std::size_t cores = 0;
  // The most memory this process may have before the system kills it (a
  // cgroup's limit), in bytes; 0 where none is known.
  std::uint64_t memory = 0;
  Offsets offsets = Offsets::unknown;
  // Whether the platform can probe what viewing costs (see view_cost);
  // a source that can view and has no probe is viewed.
  bool can_probe = false;
  // Whether the probe was asked (RunPlan::wants_probe), and what it
  // answered: nothing where the file could not be mapped.
  bool probed = false;
  std::optional<ViewCost> view_cost{};
  static SourceTraits of(const ByteSource& source) {
    return {source.views() != nullptr, source.can_reread(), source.size()};
  }
  bool operator==(const SourceTraits&) const = default;
};

// Why the plan took the source the way it did.
enum class WayReason {
  only_way,      // it cannot be viewed (or not re-read: a stream)
  told,          // Way::mapped or Way::read
  not_probed,    // it can be viewed and there is no probe: viewed
  in_chunks,     // read in chunks by more workers than a mapped pass has been seen to beat
  probe_maps,    // the probe says a mapped pass is cheaper than the way read
  probe_reads,   // the probe says reading is
  probe_failed,  // the probe could not map the file: read
};

struct RunPlan {
  NeedleKind needle = NeedleKind::searched;
  Strategy strategy = Strategy::reading;
  Helper helper = Helper::none;
  // With Helper::chunks: how many workers, and the bytes of each chunk.
  std::size_t workers = 0;
  std::size_t chunk_size = 0;
  // Bytes asked of the source per read, at least 1.
  std::size_t block_size = 1;
  // The most of one line the window holds; past it the line's start is
  // read again from the source, or from a stream spilled (kKeepWhole: held).
  std::size_t keep_limit = 0;
  // Bytes of the read window: a block, the needle's size, and a stream's
  // held line.
  std::size_t window_size = 0;
  // Why `strategy`, and what it was decided from.
  WayReason why = WayReason::only_way;
  SourceTraits measured{};
  // The choice hangs on a probe the platform can make and has not: ask it
  // (source.view_cost) and plan again.
  bool wants_probe = false;
  // The chunks hang on whether the source reads at offsets: ask it
  // (SourceTraits::offsets) and plan again.
  bool wants_offsets = false;
  bool operator==(const RunPlan&) const = default;
};

// Where a run left its plan, and why.
enum class Fallback {
  no_write_behind_memory,  // writes in line
  no_worker_memory,        // fewer workers (one pass where none had memory)
  no_thread,               // the writing thread could not be had: writes in line
  no_worker_thread,        // fewer workers started than planned (one pass where none did)
  no_view,                 // a view of the file could not be had: read from there on
};

// Told how a run goes: the tests' traced binary prints it, so the benchmark
// and the tests see the way a run went without tracing system calls.
class RunObserver {
 public:
  virtual void planned(const RunPlan& plan) = 0;
  virtual void fell_back(Fallback fallback) = 0;

 protected:
  ~RunObserver() = default;
};

// The plan for `needle` over `source`; `threads` says whether a thread
// beside the caller's may be had at all.
RunPlan plan_run(const RewriteOptions& options, SourceTraits source, std::string_view needle,
                 bool threads = true);

// The words the traced binary prints.
const char* name_of(Strategy strategy);
const char* name_of(Helper helper);
const char* name_of(NeedleKind needle);
const char* name_of(Fallback fallback);
const char* name_of(WayReason why);
const char* name_of(Offsets offsets);

}  // namespace relinx
