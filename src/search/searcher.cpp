// SPDX-License-Identifier: MIT
#include "search/searcher.hpp"

#include <algorithm>
#include <cstring>

#include "bytes.hpp"

namespace relinx {

// Ranks by position in a most-common-first list: the first listed byte ranks
// kMostCommonFirst.size(), the last ranks 1, and any byte not listed ranks 0, below every listed
// one.
int byte_rank(unsigned char byte) {
  static constexpr std::string_view kMostCommonFirst =
      " etaoinsrlhdcu0m1p2g3f4y5w6b7v8k9.:-/=_,\"'()[]\t\nETAOINSRLHDCUMPGFYWBVKxjqzXJQZ";
  const auto pos = kMostCommonFirst.find(static_cast<char>(byte));
  if (pos == std::string_view::npos) return 0;
  return static_cast<int>(kMostCommonFirst.size() - pos);
}

namespace {

// The start − 1 of the needle's maximal suffix under byte order (or its
// reverse), and that suffix's period.
std::ptrdiff_t maximal_suffix(const unsigned char* x, std::ptrdiff_t size, bool reversed,
                              std::size_t& period) {
  // Runs one left-to-right pass with j as the compared position and k as the offset into the
  // current suffix, so the cost is linear in size.
  std::ptrdiff_t start = -1;  // the suffix begins at start + 1
  std::ptrdiff_t j = 0;
  std::ptrdiff_t k = 1;
  std::ptrdiff_t p = 1;
  while (j + k < size) {
    const unsigned char a = x[j + k];
    const unsigned char b = x[start + k];
    // A byte on the ordered side keeps the current suffix maximal, and its period grows to cover
    // everything scanned so far.
    if (reversed ? a > b : a < b) {
      j += k;
      k = 1;
      p = j - start;
    } else if (a == b) {
      if (k != p) {
        ++k;
      } else {
        j += p;
        k = 1;
      }
    } else {
      // A byte on the other side means a later suffix outranks the current one, so the suffix
      // restarts after j with period 1.
      start = j++;
      k = p = 1;
    }
  }
  period = static_cast<std::size_t>(p);
  return start;
}

}  // namespace

Needle::Needle(std::string_view needle) : text(needle) {
  // Two-Way data is built only for long needles. A shorter needle keeps critical -1, period 1,
  // periodic false and an empty byte set.
  if (text.size() > kCheapNeedle) {
    const auto* const x = reinterpret_cast<const unsigned char*>(text.data());
    for (const unsigned char byte : std::string_view(text)) {
      bytes[byte / 64] |= std::uint64_t{1} << (byte % 64);
    }
    const auto size = static_cast<std::ptrdiff_t>(text.size());
    std::size_t forward_period = 1;
    std::size_t reverse_period = 1;
    const std::ptrdiff_t forward = maximal_suffix(x, size, false, forward_period);
    const std::ptrdiff_t reverse = maximal_suffix(x, size, true, reverse_period);
    // The later of the two maximal suffixes gives the cut, and its own period is kept.
    critical = std::max(forward, reverse);
    period = forward > reverse ? forward_period : reverse_period;
    const auto left = static_cast<std::size_t>(critical + 1);
    // The left part must recur one period later. For example, with critical 4 the first 5 bytes
    // must equal bytes [period, period + 5).
    periodic = left + period <= text.size() && std::memcmp(x, x + period, left) == 0;
    // If not periodic, the shift becomes longer than either part. For example, 20 bytes cut after
    // 5 give max(5, 15) + 1 = 16.
    if (!periodic) period = std::max(left, text.size() - left) + 1;
  }
  // A needle of 0 or 1 bytes keeps rare1 == rare2 == 0.
  if (text.size() < 2) return;
  // The strict < keeps the earliest offset when ranks tie.
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (byte_rank(static_cast<unsigned char>(text[i])) <
        byte_rank(static_cast<unsigned char>(text[rare1]))) {
      rare1 = i;
    }
  }
  // rare2 starts on an offset other than rare1, and the loop skips rare1, so the two always differ
  // once size >= 2.
  rare2 = rare1 == 0 ? 1 : 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != rare1 && byte_rank(static_cast<unsigned char>(text[i])) <
                          byte_rank(static_cast<unsigned char>(text[rare2]))) {
      rare2 = i;
    }
  }
}

const char* find_portable(const Needle& needle, const char* begin, const char* end) {
  const std::size_t size = needle.text.size();
  if (static_cast<std::size_t>(end - begin) < size) return nullptr;
  if (size == 0) return begin;
  const char rare = needle.text[needle.rare1];
  // A candidate's rare byte can only sit where the whole needle still fits.
  const char* scan = begin + needle.rare1;
  // For example, with size 5, rare1 2 and 10 bytes, the last rare byte looked at is begin + 7,
  // which gives start begin + 5 == end - 5.
  const char* const scan_end = end - (size - 1 - needle.rare1);
  CandidateBudget budget(needle, begin);
  while (const char* at = find_byte(scan, scan_end, rare)) {
    const char* start = at - needle.rare1;
    if (std::memcmp(start, needle.text.data(), size) == 0) return start;
    // Failures count only for needles longer than kCheapNeedle. Two-Way then takes the range after
    // this start.
    if (budget.exhausted(start)) return find_two_way(needle, start + 1, end);
    scan = at + 1;
  }
  return nullptr;
}

// Crochemore and Perrin's Two-Way search: match the right part of the
// needle left to right, then the left part right to left, and shift by how
// far the right part matched or by the period. `memory` keeps, for a
// periodic needle, how much of the left part the last shift left matched,
// so no text byte is compared more than twice.
const char* find_two_way(const Needle& needle, const char* begin, const char* end) {
  const auto* const x = reinterpret_cast<const unsigned char*>(needle.text.data());
  const auto* const y = reinterpret_cast<const unsigned char*>(begin);
  const auto m = static_cast<std::ptrdiff_t>(needle.text.size());
  const std::ptrdiff_t n = end - begin;
  const std::ptrdiff_t ell = needle.critical;
  const auto period = static_cast<std::ptrdiff_t>(needle.period);
  if (needle.periodic) {
    std::ptrdiff_t memory = -1;
    for (std::ptrdiff_t j = 0; j <= n - m;) {
      // Every window starting in [j, j + m) covers this byte, so if the needle lacks it, none of
      // those windows can match.
      if (!needle.holds(y[j + m - 1])) {
        j += m;
        memory = -1;
        continue;
      }
      std::ptrdiff_t i = std::max(ell, memory) + 1;
      while (i < m && x[i] == y[i + j]) ++i;
      if (i < m) {
        // The right part matched up to i, so a shift of i - ell cannot skip an occurrence.
        j += i - ell;
        memory = -1;
        continue;
      }
      i = ell;
      while (i > memory && x[i] == y[i + j]) --i;
      if (i <= memory) return begin + j;
      j += period;
      // After a shift by the period, the first m - period bytes are known to match already, so the
      // next scans stop at memory.
      memory = m - period - 1;
    }
  } else {
    for (std::ptrdiff_t j = 0; j <= n - m;) {
      if (!needle.holds(y[j + m - 1])) {
        j += m;
        continue;
      }
      std::ptrdiff_t i = ell + 1;
      while (i < m && x[i] == y[i + j]) ++i;
      if (i < m) {
        j += i - ell;
        continue;
      }
      i = ell;
      while (i >= 0 && x[i] == y[i + j]) --i;
      if (i < 0) return begin + j;
      j += period;
    }
  }
  return nullptr;
}

std::size_t scan_lines_portable(const Needle& needle, const char* begin, const char* end,
                                LineScan* lines, std::size_t max) {
  std::size_t count = 0;
  for (; count < max; ++count) {
    const char* const lf = find_byte(begin, end, kLineFeed);
    if (lf == nullptr) break;
    // The search ends at lf + 1, so a hit may include the line feed but never crosses into the
    // next line. A final line without a line feed is never recorded.
    lines[count] = {find_portable(needle, begin, lf + 1), lf + 1};
    begin = lf + 1;
  }
  return count;
}

}  // namespace relinx
