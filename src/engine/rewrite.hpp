// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "byte_io.hpp"
#include "engine/plan.hpp"

namespace relinx {

// text_not_unicode: the source is UTF-16 and a text is not UTF-8.
enum class RewriteResult { ok, read_error, write_error, out_of_memory, text_not_unicode };

struct RunBuffers;  // engine/run_buffers.hpp

// The engine's plan for a run of `search` over `source`, and its memory:
// the read window (for a stream, grown to hold a line up to the keep limit),
// the buffer a long line's start is copied back through, and the output
// buffer. All of it had before the run, so that a run without it ends before
// any file is touched; only a stream with nowhere to spill (no open_spill)
// grows its window later. The workers' and the writer's buffers are a
// bonus: where they cannot be had the plan falls back (and the observer
// hears of it).
class RewriteMemory {
 public:
  // `measured`: what the platform measured of the source and the host (its
  // traits, the cores); `probe` answers when the plan asks what viewing
  // costs (see RunPlan::wants_probe). The source is asked here whether it
  // reads at offsets where the plan's chunks hang on it.
  RewriteMemory(const RewriteOptions& options, std::string_view search, ByteSource& source,
                SourceTraits measured, const std::function<std::optional<ViewCost>()>& probe = {});
  // The source's own traits; the cores unknown, no probe.
  RewriteMemory(const RewriteOptions& options, std::string_view search, ByteSource& source)
      : RewriteMemory(options, search, source, SourceTraits::of(source)) {}
  ~RewriteMemory();
  RewriteMemory(const RewriteMemory&) = delete;
  RewriteMemory& operator=(const RewriteMemory&) = delete;
  // Moved as the run's opened files are handed on; the engine holds no
  // pointer into it between runs.
  RewriteMemory(RewriteMemory&&) noexcept;
  RewriteMemory& operator=(RewriteMemory&&) noexcept;

  bool ready() const;
  // Decided here, once, and followed by the run.
  const RunPlan& plan() const { return plan_; }
  // How the source is read, by its first bytes (a UTF-16 byte-order mark or
  // not): looked at here where the source can be re-read; a stream's is
  // missing until the run has read them.
  std::optional<TextForm> text_form() const { return text_; }
  // Whether the run takes these texts: any bytes for a source read byte for
  // byte, well-formed UTF-8 for one known to be UTF-16.
  bool takes_texts(std::string_view search, std::string_view replace) const;

 private:
  friend RewriteResult rewrite_lines(ByteSource& source, ByteSink& sink, std::string_view search,
                                     std::string_view replace, const RewriteOptions& options,
                                     RewriteMemory& memory);
  RunPlan plan_;
  std::unique_ptr<RunBuffers> buffers_;  // null when even that could not be had
  std::optional<TextForm> text_;
};

// Writes to `sink` every line of `source` that contains `search`, its first
// occurrence replaced by `replace`, and drops every other line. A line is
// every byte up to and including the next line feed, or the rest of the
// input. Bytes are bytes: NUL and non-text bytes are searched and copied like
// any other. Memory stays bounded by the block sizes for a source that can be
// re-read, whatever the length of its lines. A source that begins with a
// UTF-16 byte-order mark is rewritten in UTF-16 (engine/utf16_rewriter.hpp).
RewriteResult rewrite_lines(ByteSource& source, ByteSink& sink, std::string_view search,
                            std::string_view replace, const RewriteOptions& options = {});

// The same with memory had beforehand; `memory` must be ready().
RewriteResult rewrite_lines(ByteSource& source, ByteSink& sink, std::string_view search,
                            std::string_view replace, const RewriteOptions& options,
                            RewriteMemory& memory);

}  // namespace relinx
