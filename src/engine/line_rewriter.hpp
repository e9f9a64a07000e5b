// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "byte_buffer.hpp"
#include "byte_io.hpp"
#include "engine/engine.hpp"
#include "engine/output_buffer.hpp"
#include "engine/plan.hpp"
#include "search/searcher.hpp"

namespace relinx {

// What the line rewriter is told; the layer above decides it.
struct LineRewriterConfig {
  Strategy strategy = Strategy::reading;
  // Bytes asked of the source per read (at least 1); also the size of a
  // copy of a long line's start.
  std::size_t block_size = 1;
  // The most of one line the window holds; past it the line's start is
  // dropped, and read again (or for a stream spilled) on a hit.
  std::size_t keep_limit = 0;
  // The run's one searcher, its needle analysed once (never null).
  const Searcher* searcher = nullptr;
  // For a stream: where a long line's start goes, opened when first needed.
  const std::function<std::unique_ptr<SpillStore>()>* open_spill = nullptr;
  // Told where the run leaves its plan; null when nobody asks.
  RunObserver* observer = nullptr;
};

// The memory the line rewriter works in, all had before the run.
struct LineBuffers {
  // The block size plus the needle's size at least; for a stream, room for
  // the keep limit as well, else it grows.
  ByteBuffer& window;
  // Block-size bytes, where a long line's start is copied back.
  ByteBuffer& scratch;
};

// Rewrites the source for config.searcher's needle, non-empty and with no
// line feed before its last byte.
Flow rewrite_searching(Input& source, OutputBuffer& out, std::string_view replace,
                       const LineRewriterConfig& config, LineBuffers& buffers);

}  // namespace relinx
