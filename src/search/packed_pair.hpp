// SPDX-License-Identifier: MIT
// The packed-pair substring search and the line kernel, written once over a
// vector trait: compare a vector of haystack bytes against the needle's two
// rarest bytes at their offsets, AND the two masks, and confirm each
// surviving candidate (see needle_at).
//
// A trait V (vector_x86.hpp, vector_neon.hpp) gives:
//   kWidth                    bytes per vector
//   Mask                      what a comparison of one vector yields, one
//                             lane per byte (one bit on x86, four on NEON)
//   bytes(at, byte)           lanes of [at, at + kWidth) that hold `byte`
//   pairs(at, o1, b1, o2, b2) lanes i where at[i + o1] == b1 and at[i + o2] == b2
//   lowest(mask)              the lowest set lane, mask != 0
//   clear_lowest(mask)        mask without that lane
//   below(n)                  the lanes under n, 0 <= n < kWidth
// and may give, for a 64-byte block with one bit per byte,
//   bytes64(at, byte), pairs64(at, o1, b1, o2, b2)
// where that is cheaper than assembling four or two masks (NEON).
//
// No vector ever leaves a trait: the code below takes and gives bytes and
// masks, so it needs no target of its own and is compiled into each entry
// point with that entry point's instruction set (flatten), where the
// broadcasts of the needle's bytes are hoisted out of the loops.
#pragma once

#include <cstdint>
#include <cstring>

#include "bytes.hpp"
#include "search/searcher.hpp"

namespace relinx::packed_pair {

template <typename Word>
inline bool same_words(const char* a, const char* b, std::size_t size) {
  Word a_head, b_head, a_tail, b_tail;
  std::memcpy(&a_head, a, sizeof(Word));
  std::memcpy(&b_head, b, sizeof(Word));
  std::memcpy(&a_tail, a + size - sizeof(Word), sizeof(Word));
  std::memcpy(&b_tail, b + size - sizeof(Word), sizeof(Word));
  return a_head == b_head && a_tail == b_tail;
}

// Whether the needle starts at `start`. Up to 16 bytes, two overlapping
// loads from each side decide without reading past either: a memcmp call
// per candidate cost a third of a dense rewrite's instructions. Words are
// only compared for equality, so byte order does not matter.
template <bool kAtMost16 = false>
inline bool needle_at(const Needle& needle, const char* start) {
  const char* const text = needle.text.data();
  const std::size_t size = needle.text.size();
  if (!kAtMost16 && size > 16) return std::memcmp(start, text, size) == 0;
  if (size >= 8) return same_words<std::uint64_t>(start, text, size);
  if (size >= 4) return same_words<std::uint32_t>(start, text, size);
  if (size >= 2) return same_words<std::uint16_t>(start, text, size);
  return size == 0 || *start == *text;
}

// The needle's two rare bytes and their offsets, for one instruction set.
template <typename V>
struct Pair {
  using Mask = typename V::Mask;
  static constexpr std::ptrdiff_t kWidth = V::kWidth;
  explicit Pair(const Needle& needle)
      : rare1(needle.rare1),
        rare2(needle.rare2),
        first(needle.text[needle.rare1]),
        second(needle.text[needle.rare2]) {}

  // Lane i set: both rare bytes sit where a start at `at + i` puts them.
  Mask candidates(const char* at) const { return V::pairs(at, rare1, first, rare2, second); }

  std::size_t rare1, rare2;
  char first, second;
};

// The vector loop over candidate starts [begin, last_start], `last_start -
// begin + 1` being at least one vector wide. A long needle whose candidates
// keep failing hands the rest to the Two-Way search.
template <typename V>
inline const char* pair_scan(const Pair<V>& pair, const Needle& needle, const char* begin,
                             const char* last_start) {
  using Mask = typename V::Mask;
  constexpr std::ptrdiff_t kWidth = V::kWidth;
  CandidateBudget budget(needle, begin);
  const char* at = begin;
  auto confirm = [&](const char* base, Mask mask, const char*& hit) {
    for (; mask != 0; mask = V::clear_lowest(mask)) {
      const char* start = base + V::lowest(mask);
      if (needle_at(needle, start)) {
        hit = start;
        return true;
      }
      if (budget.exhausted(start)) {
        hit = find_two_way(needle, start + 1, last_start + needle.text.size());
        return true;
      }
    }
    return false;
  };
  const char* hit = nullptr;
  for (; at + kWidth - 1 <= last_start; at += kWidth) {
    if (const Mask mask = pair.candidates(at)) {
      if (confirm(at, mask, hit)) return hit;
    }
  }
  if (at > last_start) return nullptr;
  // One overlapping vector for the tail; starts already checked are masked off.
  const char* const tail = last_start - (kWidth - 1);
  confirm(tail, pair.candidates(tail) & ~V::below(static_cast<int>(at - tail)), hit);
  return hit;
}

// memchr on the rarest byte beats any vector loop while that byte really is
// rare, and costs least per call when hits are dense. After this many
// candidates that were not the needle, the byte is common here and the pair
// scan takes over for the rest of the call.
constexpr int kRareByteMisses = 8;

template <typename V>
inline const char* find(const Needle& needle, const char* begin, const char* end) {
  const std::size_t size = needle.text.size();
  if (size < 2) return find_portable(needle, begin, end);
  if (static_cast<std::size_t>(end - begin) < size) return nullptr;
  const char* const last_start = end - size;
  const char rare = needle.text[needle.rare1];
  const char* start = begin;
  for (int misses = 0; misses < kRareByteMisses; ++misses) {
    const char* at = static_cast<const char*>(
        std::memchr(start + needle.rare1, rare, static_cast<std::size_t>(last_start - start) + 1));
    if (at == nullptr) return nullptr;
    const char* candidate = at - needle.rare1;
    if (needle_at(needle, candidate)) return candidate;
    start = candidate + 1;
    if (start > last_start) return nullptr;
  }
  if (last_start - start + 1 < V::kWidth) return find_portable(needle, start, end);
  return pair_scan(Pair<V>(needle), needle, start, last_start);
}

// 64 bytes from `at` as bit masks, bit i for byte i: the line feeds, and the
// starts whose two rare bytes match. A trait with one bit per lane may leave
// the block to this code, which puts its masks side by side.
// kOneByte: the needle is that one byte, so its candidates are its bytes.
template <typename V, bool kOneByte = false>
struct Masks64 {
  static constexpr std::ptrdiff_t kWidth = 64;
  explicit Masks64(const Pair<V>& pair, const char* at) {
    if constexpr (requires { V::bytes64(at, kLineFeed); }) {
      line_feeds = V::bytes64(at, kLineFeed);
      candidates = kOneByte ? V::bytes64(at, pair.first)
                            : V::pairs64(at, pair.rare1, pair.first, pair.rare2, pair.second);
    } else {
      static_assert(sizeof(typename V::Mask) * 8 >= V::kWidth && V::below(1) == 1,
                    "a trait without bytes64 needs one bit per lane");
      for (std::ptrdiff_t part = 0; part < kWidth / V::kWidth; ++part) {
        const int shift = static_cast<int>(part * V::kWidth);
        const char* const part_at = at + part * V::kWidth;
        line_feeds |= std::uint64_t{V::bytes(part_at, kLineFeed)} << shift;
        candidates |=
            std::uint64_t{kOneByte ? V::bytes(part_at, pair.first) : pair.candidates(part_at)}
            << shift;
      }
    }
  }
  std::uint64_t line_feeds = 0;
  std::uint64_t candidates = 0;
};

// Each 64-byte block is loaded once and serves every line that crosses it:
// for short lines that mostly match, cheaper than a memchr for each line's
// end and a search of the line after it. For a needle of at most 16 bytes
// the loop makes no call, so its vectors stay in registers: with the
// memcmp call in it, spills and reloads around the confirmation cost a
// third of the loop's instructions (callgrind).
//
// kExact: the needle is one or two bytes, which the pair compares already,
// so the first candidate in a line is its hit with nothing to confirm.
template <typename V, bool kExact, bool kOneByte = false>
inline std::size_t scan_lines_blocks(const Needle& needle, const char* begin, const char* end,
                                     LineScan* lines, std::size_t max) {
  constexpr std::ptrdiff_t kWidth = Masks64<V>::kWidth;
  const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(needle.text.size());
  const Pair<V> pair(needle);
  std::size_t count = 0;
  const char* hit = nullptr;  // in the line being scanned
  const char* at = begin;
  // Every start in [at, at + kWidth) leaves room for the whole needle.
  for (; end - at >= kWidth + size - 1; at += kWidth) {
    const Masks64<V, kOneByte> masks(pair, at);
    std::uint64_t line_feeds = masks.line_feeds;
    std::uint64_t candidates = masks.candidates;
    for (;;) {
      if (hit == nullptr) {
        // Starts past the line's line feed belong to the next line.
        std::uint64_t mine =
            line_feeds != 0 ? candidates & (line_feeds ^ (line_feeds - 1)) : candidates;
        if constexpr (kExact) {
          if (mine != 0) hit = at + __builtin_ctzll(mine);
          mine = 0;
        }
        for (; mine != 0; mine &= mine - 1) {
          const char* const start = at + __builtin_ctzll(mine);
          if (needle_at<true>(needle, start)) {
            hit = start;
            break;
          }
        }
      }
      if (line_feeds == 0) break;
      const int lf = __builtin_ctzll(line_feeds);
      lines[count++] = {hit, at + lf + 1};
      if (count == max) return count;
      hit = nullptr;
      // Forget this line's bits; a shift by 64 would be undefined.
      const std::uint64_t later = lf == 63 ? 0 : ~std::uint64_t{0} << (lf + 1);
      line_feeds &= later;
      candidates &= later;
    }
  }
  // Fewer bytes left than a block of starts needs: the line in progress,
  // whose starts before `at` have been tried already, then the portable scan.
  const char* const lf = find_byte(at, end, kLineFeed);
  if (lf == nullptr) return count;
  lines[count++] = {hit != nullptr ? hit : find_portable(needle, at, lf + 1), lf + 1};
  return count + scan_lines_portable(needle, lf + 1, end, lines + count, max - count);
}

// A needle longer than kCheapNeedle goes line by line through the portable
// search, whose candidate budget keeps it linear: in the block loop a
// periodic needle could cost its length at every byte of a line.
template <typename V>
inline std::size_t scan_lines(const Needle& needle, const char* begin, const char* end,
                              LineScan* lines, std::size_t max) {
  if (needle.text.size() == 1) {
    return scan_lines_blocks<V, true, true>(needle, begin, end, lines, max);
  }
  if (needle.text.size() == 2) return scan_lines_blocks<V, true>(needle, begin, end, lines, max);
  return needle.text.size() <= kCheapNeedle
             ? scan_lines_blocks<V, false>(needle, begin, end, lines, max)
             : scan_lines_portable(needle, begin, end, lines, max);
}

}  // namespace relinx::packed_pair
