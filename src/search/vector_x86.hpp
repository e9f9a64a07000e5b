// SPDX-License-Identifier: MIT
// The x86 vector traits for packed_pair.hpp: SSE2 and AVX2, whose movemask
// gives one bit per byte, so a mask is a plain unsigned and its lanes are
// its bits. The target attribute sits on each operation, so that the rest
// of the program stays baseline x86-64 and runs everywhere.
#pragma once

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <cstddef>

namespace relinx {

// The mask operations shared by both: one bit per lane.
struct BitMask {
  using Mask = unsigned;
  static int lowest(Mask mask) { return __builtin_ctz(mask); }
  static Mask clear_lowest(Mask mask) { return mask & (mask - 1); }
  static constexpr Mask below(int n) { return (Mask{1} << n) - 1; }
};

struct Sse2 : BitMask {
  static constexpr std::ptrdiff_t kWidth = 16;
  __attribute__((target("sse2"))) static Mask bytes(const char* at, char byte) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return static_cast<Mask>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, _mm_set1_epi8(byte))));
  }
  __attribute__((target("sse2"))) static Mask pairs(const char* at, std::size_t offset1, char byte1,
                                                    std::size_t offset2, char byte2) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + offset1));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + offset2));
    return static_cast<Mask>(_mm_movemask_epi8(_mm_and_si128(
        _mm_cmpeq_epi8(a, _mm_set1_epi8(byte1)), _mm_cmpeq_epi8(b, _mm_set1_epi8(byte2)))));
  }
};

struct Avx2 : BitMask {
  static constexpr std::ptrdiff_t kWidth = 32;
  __attribute__((target("avx2"))) static Mask bytes(const char* at, char byte) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    return static_cast<Mask>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, _mm256_set1_epi8(byte))));
  }
  __attribute__((target("avx2"))) static Mask pairs(const char* at, std::size_t offset1, char byte1,
                                                    std::size_t offset2, char byte2) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + offset1));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + offset2));
    return static_cast<Mask>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, _mm256_set1_epi8(byte1)),
                                              _mm256_cmpeq_epi8(b, _mm256_set1_epi8(byte2)))));
  }
};

}  // namespace relinx

#endif
