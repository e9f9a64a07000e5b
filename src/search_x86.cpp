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

}  // namespace

__attribute__((target("sse2"))) const char* find_sse2(const Needle& needle, const char* begin,
                                                      const char* end) {
  const std::size_t size = needle.text.size();
  if (size < 2) return find_portable(needle, begin, end);
  if (static_cast<std::size_t>(end - begin) < size) return nullptr;
  constexpr std::ptrdiff_t kWidth = 16;
  const char* const last_start = end - size;
  if (last_start - begin + 1 < kWidth) return find_short(needle, begin, last_start);
  const Pair16 pair(needle);
  const char* at = begin;
  for (; at + kWidth - 1 <= last_start; at += kWidth) {
    if (const unsigned mask = pair.candidates(at)) {
      if (const char* hit = confirm(needle, at, mask)) return hit;
    }
  }
  if (at > last_start) return nullptr;
  // One overlapping vector for the tail; starts already checked are masked off.
  const char* const tail = last_start - (kWidth - 1);
  const unsigned mask = pair.candidates(tail) & (~0u << (at - tail));
  return confirm(needle, tail, mask);
}

__attribute__((target("avx2"))) const char* find_avx2(const Needle& needle, const char* begin,
                                                      const char* end) {
  const std::size_t size = needle.text.size();
  if (size < 2) return find_portable(needle, begin, end);
  if (static_cast<std::size_t>(end - begin) < size) return nullptr;
  constexpr std::ptrdiff_t kWidth = 32;
  const char* const last_start = end - size;
  if (last_start - begin + 1 < kWidth) return find_sse2(needle, begin, end);
  const Pair32 pair(needle);
  const char* at = begin;
  for (; at + kWidth - 1 <= last_start; at += kWidth) {
    if (const unsigned mask = pair.candidates(at)) {
      if (const char* hit = confirm(needle, at, mask)) return hit;
    }
  }
  if (at > last_start) return nullptr;
  const char* const tail = last_start - (kWidth - 1);
  const unsigned mask = pair.candidates(tail) & (~0u << (at - tail));
  return confirm(needle, tail, mask);
}

}  // namespace relinx

#endif
