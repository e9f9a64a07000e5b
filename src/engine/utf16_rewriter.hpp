// SPDX-License-Identifier: MIT
#pragma once

// A source that begins with a UTF-16 byte-order mark (what Windows
// PowerShell 5.1 and Notepad's "UTF-16" write) is rewritten in UTF-16, by
// a rewriter of its own beside the byte engine: the texts become code
// units of the source's byte order, a match starts on a unit, a line ends
// at U+000A, and the output has the source's mark and byte order.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "byte_buffer.hpp"
#include "byte_io.hpp"
#include "engine/engine.hpp"
#include "engine/output_buffer.hpp"
#include "search/searcher.hpp"

namespace relinx {

// How a source is read, by the mark its first two bytes make or not: only
// FF FE (little-endian) and FE FF (big-endian) select UTF-16.
TextForm text_form_of(std::string_view first_bytes);

// Whether `utf8` is well-formed UTF-8 (see utf16_of_utf8).
bool well_formed_utf8(std::string_view utf8);

// `utf8` as UTF-16 code units in `form`'s byte order; missing when it is
// not well-formed UTF-8 (a stray or cut sequence, an overlong form, a
// surrogate's code, past U+10FFFF), which no UTF-16 text can stand for.
// With `crlf`, each U+000A is written as U+000D U+000A.
std::optional<std::string> utf16_of_utf8(std::string_view utf8, TextForm form, bool crlf = false);

// The first bytes of a stream, read to look for a mark, and given back
// first to whoever reads it next, so that a byte run sees every byte.
class StreamStart final : public ByteSource {
 public:
  // Reads `source` until it has two bytes or its end.
  explicit StreamStart(ByteSource& source);
  bool failed() const { return failed_; }  // the read failed: a read error
  std::string_view bytes() const { return {start_, size_}; }

  std::ptrdiff_t read(char* dst, std::size_t capacity) override;
  bool can_reread() const override { return false; }
  bool read_at(std::uint64_t, char*, std::size_t) override { return false; }
  void release_before(std::uint64_t offset) override { source_.release_before(offset); }

 private:
  ByteSource& source_;
  char start_[2] = {};
  std::size_t size_ = 0;
  std::size_t served_ = 0;
  bool failed_ = false;
  bool ended_ = false;  // the stream ended within them
};

// What the UTF-16 rewriter is told; the engine's entry decides it.
struct Utf16Config {
  TextForm form = TextForm::utf16_le;
  // Text streams (Windows): U+000D U+000A ends a line as U+000A does,
  // reading; each line end is written U+000D U+000A.
  bool crlf = false;
  std::size_t block_size = 1;
  // The most of one line the window holds; past it the line's start is
  // read again on a hit, or from a stream spilled (kKeepWhole: held).
  std::size_t keep_limit = 0;
  bool streams = false;  // read once: a long line's start is spilled, not read again
  const std::function<std::unique_ptr<SpillStore>()>* open_spill = nullptr;
  std::optional<SearchKernel> kernel{};
};

// Rewrites a source that begins with its mark: `search` and `replace` as
// given (UTF-8, already checked with utf16_of_utf8). Reads into `window`
// (which a stream with nowhere to spill grows) and copies a long line's
// start back through `scratch`.
Flow rewrite_utf16(Input& source, OutputBuffer& out, std::string_view search,
                   std::string_view replace, const Utf16Config& config, ByteBuffer& window,
                   ByteBuffer& scratch);

}  // namespace relinx
