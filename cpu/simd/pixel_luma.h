#pragma once

// The luma of four-byte pixels for every instruction set, with the portable form's bytes. That
// form truncates 0.257 r + 0.504 g + 0.098 b + 16 in doubles. Where the exact sum, (257 r + 504 g
// + 98 b) / 1000 + 16, is not whole, it lies at least 1/1000 from the next whole number, far
// beyond the doubles' rounding, so both truncate alike and integers give the byte. Where it is
// whole, at about one colour in a thousand, the doubles may land just below it: a block that
// holds such a colour is done again in doubles, written as plain double arithmetic which, with
// contraction off, rounds in every lane as the portable form does.

namespace ns_qim::QIM_ISA {

inline uint32_t PixelWord(const uint8_t* src, int32_t x) {
  uint32_t pixel;
  std::memcpy(&pixel, src + 4 * x, sizeof pixel);
  return pixel;
}

inline void LumaInDoubles(uint8_t* __restrict dst, const uint8_t* __restrict src, int32_t first,
                          int32_t end) {
  for (int32_t x = first; x < end; ++x) {
    const uint32_t pixel = PixelWord(src, x);
    const double r = static_cast<int32_t>((pixel >> 8) & 0xFF);
    const double g = static_cast<int32_t>((pixel >> 16) & 0xFF);
    const double b = static_cast<int32_t>(pixel >> 24);
    dst[x] = static_cast<uint8_t>(static_cast<int32_t>(0.257 * r + 0.504 * g + 0.098 * b + 16));
  }
}

// The luma of kBytes pixels from their exact sums, n = 257 r + 504 g + 98 b, which floats hold
// exactly. n / 1000 in floats is off by far less than 1/1000, so it truncates to the quotient
// unless n is a multiple of 1000, where it may give one less: both are looked for.
inline U8 LumaOfBlock(const uint8_t* src, bool& whole) {
  S32 luma[4];
  S32 onWhole{};
  for (int part = 0; part < 4; ++part) {
    const U32 words = Load<U32>(src + part * kBytes);
    const F32 n = ToFloat(S32(words >> 8 & 0xFF)) * 257.0f +
                  ToFloat(S32(words >> 16 & 0xFF)) * 504.0f + ToFloat(S32(words >> 24)) * 98.0f;
    const S32 quotient = Truncate(n * 0.001f);
    const F32 multiple = ToFloat(quotient) * 1000.0f;
    onWhole |= S32(multiple == n) | S32(multiple + 1000.0f == n);
    luma[part] = quotient + 16;
  }
  whole = Any(U8(onWhole));
  return NarrowInOrder(luma[0], luma[1], luma[2], luma[3]);
}

[[gnu::flatten]] inline void LumaOfRow(uint8_t* __restrict dst, const uint8_t* __restrict src,
                                       int32_t width) {
  if (width < kBytes) return LumaInDoubles(dst, src, 0, width);
  ForEachBlock<kBytes>(width, [=](intptr_t x) {
    bool whole = false;
    Store(dst + x, LumaOfBlock(src + 4 * x, whole));
    if (whole) LumaInDoubles(dst, src, static_cast<int32_t>(x), static_cast<int32_t>(x) + kBytes);
  });
}

inline void PixelLuma(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride,
                      int32_t width, int32_t height) {
  for (int32_t y = 0; y < height; ++y) LumaOfRow(dst + y * dstStride, src + y * srcStride, width);
}

}  // namespace ns_qim::QIM_ISA
