// Packed-pair substring kernels for x86-64: compare a vector of haystack
// bytes against the needle's two rarest bytes at their offsets, AND the two
// masks, and confirm each surviving candidate with memcmp. Each function is
// compiled for its own instruction set through a target attribute, so the
// rest of the program stays baseline x86-64 and runs everywhere.
#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstring>

#include "search_kernels.hpp"

namespace relinx {
namespace {

// The haystack is too short for one vector of candidate starts: plain scan.
const char* find_short(const Needle& needle, const char* begin, const char* last_start) {
  const std::size_t size = needle.text.size();
  for (const char* start = begin; start <= last_start; ++start) {
    if (start[needle.rare1] == needle.text[needle.rare1] &&
        std::memcmp(start, needle.text.data(), size) == 0) {
      return start;
    }
  }
  return nullptr;
}

const char* confirm(const Needle& needle, const char* base, unsigned mask) {
  while (mask != 0) {
    const char* start = base + __builtin_ctz(mask);
    if (std::memcmp(start, needle.text.data(), needle.text.size()) == 0) return start;
    mask &= mask - 1;
  }
  return nullptr;
}

// Bit i set: the needle's two rare bytes both sit where a start at `at + i` puts them.
struct Pair16 {
  static constexpr std::ptrdiff_t kWidth = 16;
  __attribute__((target("sse2"))) explicit Pair16(const Needle& needle)
      : rare1(needle.rare1),
        rare2(needle.rare2),
        first(_mm_set1_epi8(needle.text[needle.rare1])),
        second(_mm_set1_epi8(needle.text[needle.rare2])) {}

  __attribute__((target("sse2"))) unsigned candidates(const char* at) const {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + rare1));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + rare2));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
  }

  std::size_t rare1, rare2;
  __m128i first, second;
};

struct Pair32 {
  static constexpr std::ptrdiff_t kWidth = 32;
  __attribute__((target("avx2"))) explicit Pair32(const Needle& needle)
      : rare1(needle.rare1),
        rare2(needle.rare2),
        first(_mm256_set1_epi8(needle.text[needle.rare1])),
        second(_mm256_set1_epi8(needle.text[needle.rare2])) {}

  __attribute__((target("avx2"))) unsigned candidates(const char* at) const {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + rare1));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + rare2));
    return static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, second))));
  }

  std::size_t rare1, rare2;
  __m256i first, second;
};

// The vector loop over candidate starts [begin, last_start], `last_start -
// begin + 1` being at least one vector wide.
template <typename Pair>
inline const char* pair_scan(const Pair& pair, const Needle& needle, const char* begin,
                             const char* last_start) {
  constexpr std::ptrdiff_t kWidth = Pair::kWidth;
  const char* at = begin;
  for (; at + kWidth - 1 <= last_start; at += kWidth) {
    if (const unsigned mask = pair.candidates(at)) {
      if (const char* hit = confirm(needle, at, mask)) return hit;
    }
  }
  if (at > last_start) return nullptr;
  // One overlapping vector for the tail; starts already checked are masked off.
  const char* const tail = last_start - (kWidth - 1);
  return confirm(needle, tail, pair.candidates(tail) & (~0u << (at - tail)));
}

// memchr on the rarest byte beats any vector loop while that byte really is
// rare, and costs least per call when hits are dense. After this many
// candidates that were not the needle, the byte is common here and the pair
// scan takes over for the rest of the call.
constexpr int kRareByteMisses = 8;

template <typename Pair>
inline const char* find_packed_pair(const Needle& needle, const char* begin, const char* end) {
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
    if (std::memcmp(candidate, needle.text.data(), size) == 0) return candidate;
    start = candidate + 1;
    if (start > last_start) return nullptr;
  }
  if (last_start - start + 1 < Pair::kWidth) return find_short(needle, start, last_start);
  return pair_scan(Pair(needle), needle, start, last_start);
}

}  // namespace

// flatten: the shared templates above are compiled into each kernel with
// that kernel's instruction set, so the vector code inlines.
__attribute__((target("sse2"), flatten)) const char* find_sse2(const Needle& needle,
                                                               const char* begin, const char* end) {
  return find_packed_pair<Pair16>(needle, begin, end);
}

__attribute__((target("avx2"), flatten)) const char* find_avx2(const Needle& needle,
                                                               const char* begin, const char* end) {
  return find_packed_pair<Pair32>(needle, begin, end);
}

}  // namespace relinx

#endif
