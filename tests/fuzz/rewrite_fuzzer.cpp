// SPDX-License-Identifier: MIT
// libFuzzer target: the engine on fuzzer-chosen bytes, texts and block
// sizes, checked against the reference rule.
//
// Input layout: [block size][output size][flags][search length][replace length]
// then the search text, the replacement and the source bytes. Flags: bit 0
// a source that can be re-read, bit 1 capped reads (bits 4..7 the cap),
// bits 2..7 taken modulo the number of kernels this CPU runs: the kernel,
// bit 7 for a stream: spill long lines to memory,
// for a source that can be re-read: show it through views of a block
// (a mapped file), the view after (flags >> 4) % 8 + 1 of them refused
// (none when that is 8).
// Search texts reach 47 bytes, past the 16 where Two-Way can take over.
// The three high bits of the block size and the two of the output size, all
// set: the I/O thread. A source that begins with a UTF-16 mark is checked
// against the UTF-16 rule (the replacement length's high bit: as text
// streams, CR LF a line end), or, with texts that are no UTF-8, refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "../memory_io.hpp"
#include "engine/rewrite.hpp"
#include "engine/utf16_rewriter.hpp"
#include "search/kernels.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::size_t block_size = 1 + data[0] % 64;
  const std::size_t output_size = 1 + data[1] % 64;
  const std::uint8_t flags = data[2];
  // One input in 32 runs with the I/O thread: under ASan a thread per input
  // cost 40% of the fuzzer's speed at one in eight, and the suite runs the
  // threads under TSan.
  const bool threaded = (data[0] & 0xE0) == 0xE0 && (data[1] & 0xC0) == 0xC0;
  std::size_t search_size = data[3] % 48;
  std::size_t replace_size = data[4] % 8;
  const bool text_streams = (data[4] & 0x80) != 0;
  data += 5;
  size -= 5;
  if (search_size > size) search_size = size;
  const std::string_view search(reinterpret_cast<const char*>(data), search_size);
  data += search_size;
  size -= search_size;
  if (replace_size > size) replace_size = size;
  const std::string_view replace(reinterpret_cast<const char*>(data), replace_size);
  data += replace_size;
  size -= replace_size;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto kernels = relinx::runnable_kernels();
  const relinx::SearchKernel kernel = kernels[(flags >> 2) % kernels.size()].kernel;
  relinx::testing::MemorySource source(
      input, (flags & 1) != 0, (flags & 2) != 0 ? 1 + (flags >> 4) : relinx::testing::kNever);
  if ((flags & 1) != 0 && (flags & 0x80) != 0) {
    const std::size_t views = (flags >> 4) % 8 + 1;
    source.with_views(block_size, views == 8 ? relinx::testing::kNever : views);
  }
  relinx::testing::StringSink sink;
  // The threaded inputs are rewritten in chunks of a few blocks on
  // workers, each chunk's output held in a few blocks (some fit, others
  // stream).
  relinx::RewriteOptions options =
      relinx::testing::engine_options(block_size, output_size, kernel, threaded, 4 * output_size);
  if ((flags & 1) == 0 && (flags & 0x80) != 0) {
    options.stream_keep_limit = 2 * block_size;
    options.open_spill = [] { return std::make_unique<relinx::testing::MemorySpill>(); };
  }
  options.text_streams = text_streams;
  const relinx::RewriteResult result =
      relinx::rewrite_lines(source, sink, search, replace, options);
  if (relinx::text_form_of(input) != relinx::TextForm::bytes) {
    if (!relinx::well_formed_utf8(search) || !relinx::well_formed_utf8(replace)) {
      if (result != relinx::RewriteResult::text_not_unicode || !sink.data.empty()) std::abort();
      return 0;
    }
    if (result != relinx::RewriteResult::ok ||
        sink.data !=
            relinx::testing::reference_utf16_rewrite(input, search, replace, text_streams)) {
      std::abort();
    }
    return 0;
  }
  if (result != relinx::RewriteResult::ok ||
      sink.data != relinx::testing::reference_rewrite(input, search, replace)) {
    std::abort();
  }
  return 0;
}
