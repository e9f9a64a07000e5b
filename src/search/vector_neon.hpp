// SPDX-License-Identifier: MIT
// The NEON vector trait for packed_pair.hpp, on little-endian 64-bit ARM,
// where NEON is part of the base architecture (ARMv8-A): no run-time check.
//
// NEON has no movemask. A comparison of 16 bytes is narrowed instead: each
// 16-bit lane shifted right by 4 and cut to its low byte (vshrn) leaves a
// 64-bit word with four bits for each byte, all set or all clear. Only the
// top bit of each four is kept, so that the lowest set lane is the lowest
// set bit over four, and clearing it is `mask & (mask - 1)`.
//
// The line kernel wants one bit per byte across 64 bytes: there each
// comparison keeps one bit of weight 1 << (i % 8) for byte i, and three
// rounds of pairwise adds (vpaddq) fold four vectors into one 64-bit word.
#pragma once

#include "search/kernels.hpp"

#if defined(RELINX_NEON)

#include <arm_neon.h>

#include <cstddef>
#include <cstdint>

namespace relinx {

struct Neon {
  using Mask = std::uint64_t;
  static constexpr std::ptrdiff_t kWidth = 16;

  static Mask bytes(const char* at, char byte) {
    return narrow(vceqq_u8(load(at), vdupq_n_u8(static_cast<std::uint8_t>(byte))));
  }
  static Mask pairs(const char* at, std::size_t offset1, char byte1, std::size_t offset2,
                    char byte2) {
    return narrow(
        vandq_u8(vceqq_u8(load(at + offset1), vdupq_n_u8(static_cast<std::uint8_t>(byte1))),
                 vceqq_u8(load(at + offset2), vdupq_n_u8(static_cast<std::uint8_t>(byte2)))));
  }
  static int lowest(Mask mask) { return __builtin_ctzll(mask) >> 2; }
  static Mask clear_lowest(Mask mask) { return mask & (mask - 1); }
  static constexpr Mask below(int n) { return (Mask{1} << (4 * n)) - 1; }

  // One bit per byte over 64 bytes.
  static std::uint64_t bytes64(const char* at, char byte) {
    const uint8x16_t b = vdupq_n_u8(static_cast<std::uint8_t>(byte));
    return fold(vceqq_u8(load(at), b), vceqq_u8(load(at + 16), b), vceqq_u8(load(at + 32), b),
                vceqq_u8(load(at + 48), b));
  }
  static std::uint64_t pairs64(const char* at, std::size_t offset1, char byte1, std::size_t offset2,
                               char byte2) {
    const uint8x16_t b1 = vdupq_n_u8(static_cast<std::uint8_t>(byte1));
    const uint8x16_t b2 = vdupq_n_u8(static_cast<std::uint8_t>(byte2));
    const char* const a = at + offset1;
    const char* const b = at + offset2;
    return fold(vandq_u8(vceqq_u8(load(a), b1), vceqq_u8(load(b), b2)),
                vandq_u8(vceqq_u8(load(a + 16), b1), vceqq_u8(load(b + 16), b2)),
                vandq_u8(vceqq_u8(load(a + 32), b1), vceqq_u8(load(b + 32), b2)),
                vandq_u8(vceqq_u8(load(a + 48), b1), vceqq_u8(load(b + 48), b2)));
  }

 private:
  static uint8x16_t load(const char* at) {
    return vld1q_u8(reinterpret_cast<const std::uint8_t*>(at));
  }

  static Mask narrow(uint8x16_t lanes) {
    const uint8x8_t nibbles = vshrn_n_u16(vreinterpretq_u16_u8(lanes), 4);
    return vget_lane_u64(vreinterpret_u64_u8(nibbles), 0) & 0x8888888888888888ull;
  }

  static std::uint64_t fold(uint8x16_t a, uint8x16_t b, uint8x16_t c, uint8x16_t d) {
    const uint8x16_t weights = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
    const uint8x16_t ab = vpaddq_u8(vandq_u8(a, weights), vandq_u8(b, weights));
    const uint8x16_t cd = vpaddq_u8(vandq_u8(c, weights), vandq_u8(d, weights));
    const uint8x16_t abcd = vpaddq_u8(ab, cd);
    return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(abcd, abcd)), 0);
  }
};

}  // namespace relinx

#endif
