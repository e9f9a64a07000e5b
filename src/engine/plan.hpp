// SPDX-License-Identifier: MIT
#pragma once

// How a run goes, decided once before it starts: what the options ask, what
// the source allows, what the platform measured (the cores, the file's
// size, what mapping it costs against reading it) and what the needle is.
// The way is chosen here, whole way against whole way: a mapped pass
// against the file read in as many parts as there are cores for. Everything
// after this follows the plan, and where the memory or a thread it names
// cannot be had, the run falls back and says so to whoever observes it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "byte_io.hpp"
#include "engine/engine.hpp"
#include "platform/capabilities.hpp"
#include "search/searcher.hpp"

namespace relinx {

// The most parts a file is rewritten in at once (see RewriteOptions::max_parts).
inline constexpr std::size_t kMaxParts = 8;

// With read-ahead, each window buffer has this much room in front of a
// block, for the bytes a refill keeps (at most half a block, or the
// needle's size − 1).
constexpr std::size_t read_ahead_headroom(std::size_t block_size, std::size_t search_size) {
  return block_size / 2 + search_size;
}

// Which way a source that can be mapped is taken: the one the plan chooses,
// or the one a test binary is told (so that the benchmark times both ways
// of one row side by side).
enum class Way { chosen, mapped, read };

// The memory a run can go without, each with a fallback of its own.
enum MemoryUse : unsigned {
  kReadAheadMemory = 1,
  kPrescanMemory = 2,
  kWriteBehindMemory = 4,
  kPartsMemory = 8,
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
  // On a second thread, where threads are built in (see IoThread): write
  // the output while the next lines are scanned, and read the next block of
  // a source that can be re-read while this one is.
  bool write_behind = true;
  bool read_ahead = true;
  // A file (or block device) that is read, not mapped, is rewritten in
  // parts at once (see rewrite_in_parts), one a core up to `max_parts`,
  // each worth at least `part_size` bytes; each later part's output is
  // gathered in up to `part_output` bytes. max_parts 1: one pass.
  // Heads of the 0.1% log, hyperfine, in one pass against in halves: 4 MiB
  // 10.9 against 12.0 ms, 16 MiB 12.7 against 13.0, 48 MiB 20.3 against
  // 18.2: two parts paid from about 32 MiB, so a part is worth 16 MiB.
  // The cap: `dd` readers of a 256 MiB file side by side took 34, 21, 14
  // and 12 ms with 1, 2, 4 and 8 readers on an AMD EPYC guest, still
  // falling at eight; relinx at no match took 35.4 ms on 4 cores and 27.5
  // on 8 on a shared Intel Xeon guest.
  std::uint64_t part_size = 16 * 1024 * 1024;
  std::size_t max_parts = kMaxParts;
  std::size_t part_output = 2 * 1024 * 1024;
  bool parts_even_if_dense = false;  // tests: the parts' every path on small inputs
  PrescanWhen prescan_when = PrescanWhen::when_it_keeps_up;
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

// What the second thread does, if anything.
enum class Helper { none, read_ahead, write_behind };

// A keep limit for a stream with nowhere to spill: its lines are held whole.
inline constexpr std::size_t kKeepWhole = static_cast<std::size_t>(-1);

// What the file's first block says of the hits to come (see
// first_block_density); unreadable where it cannot be read at an offset,
// so that no part could start either (a Windows text-mode stream, whose
// offsets are known only as it is read).
// dense: one hit in 4 KiB or more; long_lines: lines of 16 KiB or more on
// average, which a hit makes dense in bytes.
enum class FirstBlock { unknown, sparse, dense, long_lines, unreadable };

// What the plan needs to know of a source, and of the host it runs on, as
// the platform and the engine measured them.
struct SourceTraits {
  bool can_view = false;
  bool can_reread = false;
  std::uint64_t size = 0;  // 0 where unknown
  // The cores this process may run on, as the platform counted them; 0
  // where unknown (as many parts as the options allow).
  std::size_t cores = 0;
  // The most memory this process may have before the system kills it (a
  // cgroup's limit), in bytes; 0 where none is known.
  std::uint64_t memory = 0;
  FirstBlock first_block = FirstBlock::unknown;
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
  in_parts,      // read in parts: more than a mapped pass has been seen to beat
  probe_maps,    // the probe says a mapped pass is cheaper than the way read
  probe_reads,   // the probe says reading is
  probe_failed,  // the probe could not map the file: read
  reads_ahead,   // dense short lines, a core to read ahead on: read, no probe
};

struct RunPlan {
  NeedleKind needle = NeedleKind::searched;
  Strategy strategy = Strategy::reading;
  Helper helper = Helper::none;
  // Reading ahead, the output is also written behind, by a helper of its
  // own: the engine's thread then only scans and builds the output.
  bool writes_behind_too = false;
  // How many parts the file is rewritten in at once, each but the first on
  // a thread of its own (still only if its first block is not dense with
  // hits); 1: one pass.
  std::size_t parts = 1;
  // Bytes asked of the source per read, at least 1.
  std::size_t block_size = 1;
  // The most of one line the window holds; past it the line's start is
  // read again from the source, or from a stream spilled (kKeepWhole: held).
  std::size_t keep_limit = 0;
  // Bytes of the read window: a block, the needle's size, room in front of
  // the block for the bytes kept when reading ahead, and a stream's held line.
  std::size_t window_size = 0;
  // Why `strategy`, and what it was decided from.
  WayReason why = WayReason::only_way;
  SourceTraits measured{};
  // The choice hangs on a probe the platform can make and has not: ask it
  // (source.view_cost) and plan again.
  bool wants_probe = false;
  bool operator==(const RunPlan&) const = default;
};

// Where a run left its plan, and why.
enum class Fallback {
  no_read_ahead_memory,    // reads in line (and writes behind, where the plan allowed it)
  no_prescan_memory,       // reading ahead, the engine scans every line itself
  no_write_behind_memory,  // writes in line
  no_parts_memory,         // fewer parts (one pass where no later part's memory was had)
  no_thread,               // the second thread could not be had: all in line
  parts_no_line_start,     // no line start near any part's share: one pass
  parts_no_thread,         // a part's thread could not be had: its range done in line
  part_redone,             // a later part failed and was done again on this thread
  no_view,                 // a view of the file could not be had: read from there on
};

// Told how a run goes: the tests' traced binary prints it, so the benchmark
// and the tests see the way a run went without tracing system calls.
class RunObserver {
 public:
  virtual void planned(const RunPlan& plan) = 0;
  virtual void fell_back(Fallback fallback) = 0;
  // A plan that reads ahead does so only once lines are rewritten densely
  // (see ReadAheadRing::read_ahead_if_dense): told each time the engine's
  // windows start it, on the engine's thread.
  virtual void read_ahead_started() {}

 protected:
  ~RunObserver() = default;
};

// The plan for `needle` over `source`; `threads` says whether a second
// thread may be had at all.
RunPlan plan_run(const RewriteOptions& options, SourceTraits source, std::string_view needle,
                 bool threads = kThreadsBuiltIn);

// The words the traced binary prints.
const char* name_of(Strategy strategy);
const char* name_of(Helper helper);
const char* name_of(NeedleKind needle);
const char* name_of(Fallback fallback);
const char* name_of(WayReason why);
const char* name_of(FirstBlock first_block);

}  // namespace relinx
