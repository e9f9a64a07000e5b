// SPDX-License-Identifier: MIT
#pragma once

// How a run goes, decided once before it starts: what the options ask, what
// the source allows and what the needle is. Everything after this follows
// the plan, and where the memory or a thread it names cannot be had, the
// run falls back and says so to whoever observes it.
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
  // 10.9 against 12.0 ms, 16 MiB 12.7 against 13.0, 48 MiB 20.3 against 18.2.
  std::uint64_t part_size = 16 * 1024 * 1024;
  std::size_t max_parts = kMaxParts;
  std::size_t part_output = 2 * 1024 * 1024;
  bool parts_even_if_dense = false;  // tests: the parts' every path on small inputs
  PrescanWhen prescan_when = PrescanWhen::when_it_keeps_up;
  // Told the plan and every fallback from it; null when nobody asks.
  class RunObserver* observer = nullptr;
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

struct RunPlan {
  NeedleKind needle = NeedleKind::searched;
  Strategy strategy = Strategy::reading;
  Helper helper = Helper::none;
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
  bool operator==(const RunPlan&) const = default;
};

// Where a run left its plan, and why.
enum class Fallback {
  no_read_ahead_memory,    // reads in line (and writes behind, where the plan allowed it)
  no_prescan_memory,       // reading ahead, the engine scans every line itself
  no_write_behind_memory,  // writes in line
  no_parts_memory,         // fewer parts (one pass where no later part's memory was had)
  no_thread,               // the second thread could not be had: all in line
  parts_dense,             // the first block is dense with hits: one pass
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

 protected:
  ~RunObserver() = default;
};

// What the plan needs to know of a source, and of the host it runs on.
struct SourceTraits {
  bool can_view = false;
  bool can_reread = false;
  std::uint64_t size = 0;  // 0 where unknown
  // The cores this process may run on, as the platform counted them; 0
  // where unknown (as many parts as the options allow).
  std::size_t cores = 0;
  static SourceTraits of(const ByteSource& source) {
    return {source.can_view(), source.can_reread(), source.size()};
  }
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

}  // namespace relinx
