// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace relinx {

// Up to this many bytes a candidate is confirmed in a few word compares;
// a longer needle costs up to its length per candidate.
inline constexpr std::size_t kCheapNeedle = 16;

// How common a byte is in the text this tool sees (logs, exports, dumps):
// higher is more common. Bytes that are not listed (control bytes, rarer
// punctuation, non-ASCII) rank lowest, so a needle's odd byte is the one
// scanned for.
int byte_rank(unsigned char byte);

// A needle analysed once per run: its bytes, the offsets of its two rarest
// bytes, which the kernels scan for before confirming a candidate, and for a
// long needle its critical factorization, for the Two-Way search.
struct Needle {
  explicit Needle(std::string_view text);

  std::string_view text;
  std::size_t rare1 = 0;  // offset of the rarest byte
  // offset of the next rarest byte at another offset (== rare1 when size < 2)
  std::size_t rare2 = 0;
  // Two-Way, for needles longer than kCheapNeedle: the needle is cut after
  // `critical` + 1 bytes; `period` is the shift after a full match of the
  // right part; `periodic` says the left part repeats with that period.
  std::ptrdiff_t critical = -1;
  std::size_t period = 1;
  bool periodic = false;
  // Bit b of word b / 64: byte b occurs in the needle. A window whose last
  // byte is none of them holds no occurrence, so Two-Way skips it whole.
  std::uint64_t bytes[4] = {};
  bool holds(unsigned char byte) const { return (bytes[byte / 64] >> (byte % 64)) & 1; }
};

// Counts a long needle's failed candidates: each may cost a compare of its
// whole length, so a needle like "aaa…a" over text of that byte would make
// confirming every candidate quadratic. exhausted() says when the failures
// have cost more than a few times the text they covered; the caller then
// hands the rest of its range to the linear Two-Way search.
class CandidateBudget {
 public:
  CandidateBudget(const Needle& needle, const char* begin)
      : size_(needle.text.size()), begin_(begin) {}

  bool exhausted(const char* failed_candidate) {
    if (size_ <= kCheapNeedle) return false;
    ++failures_;
    return failures_ * size_ > 4 * (static_cast<std::size_t>(failed_candidate - begin_) + size_);
  }

 private:
  std::size_t size_;
  const char* begin_;
  std::size_t failures_ = 0;
};

// A kernel returns the first occurrence of the needle that lies wholly in
// [begin, end), or nullptr. An empty needle occurs at `begin`.
using FindKernel = const char* (*)(const Needle& needle, const char* begin, const char* end);

// One scanned line: the needle's first occurrence in it (or nullptr) and
// one past its line feed.
struct LineScan {
  const char* hit;
  const char* line_end;
};

// Scans the lines that follow one another from `begin`, each once for both
// its line feed and a non-empty needle with no line feed before its last
// byte, and records up to `max` of them in `lines`. Stops before a line
// whose line feed is not in [begin, end). Returns how many it recorded.
using LinesKernel = std::size_t (*)(const Needle& needle, const char* begin, const char* end,
                                    LineScan* lines, std::size_t max);

// A family of kernels built for one instruction set: always both, so that
// no mode can meet a missing one.
struct SearchKernel {
  constexpr SearchKernel(FindKernel find_kernel, LinesKernel lines_kernel)
      : find(find_kernel), scan_lines(lines_kernel) {}
  FindKernel find;
  LinesKernel scan_lines;
};

// The fastest family this CPU runs, chosen once per process (dispatch.cpp).
SearchKernel best_kernel();

// Run on every platform: memchr for the rarest byte, memcmp to confirm.
const char* find_portable(const Needle& needle, const char* begin, const char* end);
// Linear in end − begin whatever the needle and the text; for a needle
// longer than kCheapNeedle only.
const char* find_two_way(const Needle& needle, const char* begin, const char* end);
std::size_t scan_lines_portable(const Needle& needle, const char* begin, const char* end,
                                LineScan* lines, std::size_t max);
inline constexpr SearchKernel kPortableKernel{find_portable, scan_lines_portable};

// Finds one fixed byte string; built once, then called on every block. The
// one place where "no kernel named" becomes the best this CPU runs.
class Searcher {
 public:
  explicit Searcher(std::string_view needle, std::optional<SearchKernel> kernel = std::nullopt)
      : needle_(needle), kernel_(kernel ? *kernel : best_kernel()) {}

  const char* find(const char* begin, const char* end) const {
    return kernel_.find(needle_, begin, end);
  }
  std::size_t scan_lines(const char* begin, const char* end, LineScan* lines,
                         std::size_t max) const {
    return kernel_.scan_lines(needle_, begin, end, lines, max);
  }
  std::size_t size() const { return needle_.text.size(); }
  std::string_view needle() const { return needle_.text; }

 private:
  Needle needle_;
  SearchKernel kernel_;
};

}  // namespace relinx
