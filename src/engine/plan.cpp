// SPDX-License-Identifier: MIT
// The one place a run's way is decided: see plan.hpp.
#include "engine/plan.hpp"

#include <algorithm>
#include <cstring>

#include "bytes.hpp"
#include "engine/line_rewriter.hpp"

namespace relinx {

RunPlan plan_run(const RewriteOptions& options, SourceTraits source, std::string_view needle,
                 bool threads) {
  RunPlan plan;
  if (needle.empty()) {
    plan.needle = NeedleKind::every_line;
  } else if (std::memchr(needle.data(), kLineFeed, needle.size() - 1) != nullptr) {
    plan.needle = NeedleKind::matches_none;
  }
  plan.strategy = source.can_view     ? Strategy::mapped
                  : source.can_reread ? Strategy::reading
                                      : Strategy::stream;
  // Reads ahead for a source that can be re-read (a stream's long line
  // needs the window to grow, which the ring's fixed buffers cannot), else
  // writes behind: one or the other, which IoThread says why. A source seen
  // through views is not read, so its output is written behind.
  if (threads && options.read_ahead && plan.strategy == Strategy::reading) {
    plan.helper = Helper::read_ahead;
  } else if (threads && options.write_behind) {
    plan.helper = Helper::write_behind;
  }
  if (threads && plan.needle == NeedleKind::searched && plan.strategy == Strategy::reading &&
      source.size >= 2) {
    // One a core, each worth its thread's start and the look for its first
    // line.
    const std::uint64_t worth = std::max<std::uint64_t>(options.part_size, 1);
    std::uint64_t parts = std::clamp<std::size_t>(options.max_parts, 1, kMaxParts);
    if (source.cores != 0) parts = std::min<std::uint64_t>(parts, source.cores);
    plan.parts = static_cast<std::size_t>(
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(parts, source.size / worth)));
  }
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
    case Fallback::parts_dense:
      return "first block dense: one pass";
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
