#pragma once

#include "cpu/simd/walks.h"

// Between four-byte pixels, byte planes and float planes, for every instruction set. Each body
// mirrors its portable form lane by lane, so that both give the same bits.

namespace ns_qim::QIM_ISA {

// Four-byte pixels, or floats, in a vector.
constexpr int kPixelLanes = kBytes / 4;

// Where lane Lane of vector Part of three vectors of colours laid out pixel by pixel comes from:
// which colour, and which of its lanes.
template <int Part, int Lane>
constexpr int kColourOf = (Part * kPixelLanes + Lane) % 3;
template <int Part, int Lane>
constexpr int kPixelOf = (Part * kPixelLanes + Lane) / 3;

// Lanes of a and b in turn, a0 b0 a1 b1 and so on: the first half of them, or the second.
template <int Half, typename V>
V Zip(V a, V b) {
  constexpr int kLanes = sizeof(V) / sizeof(a[0]);
  return [=]<int... Lane>(std::integer_sequence<int, Lane...>) {
    return __builtin_shufflevector(a, b, (Half * kLanes / 2 + Lane / 2 + Lane % 2 * kLanes)...);
  }
  (std::make_integer_sequence<int, kLanes>());
}

struct Colours {
  F32 colour[3];
};

// Vector Part of the three colours laid out pixel by pixel.
template <int Part>
F32 Interleaved(Colours c) {
  return [=]<int... Lane>(std::integer_sequence<int, Lane...>) {
    const F32 firstTwo = __builtin_shufflevector(
        c.colour[0], c.colour[1],
        (kColourOf<Part, Lane> == 1) * kPixelLanes + kPixelOf<Part, Lane>...);
    return __builtin_shufflevector(
        firstTwo, c.colour[2],
        (kColourOf<Part, Lane> == 2 ? kPixelLanes + kPixelOf<Part, Lane> : Lane)...);
  }
  (std::make_integer_sequence<int, kPixelLanes>());
}

template <bool kKeepsBytes>
Colours LoadColours(const uint8_t* pixels, const PixelChannels& channels) {
  const U32 words = Load<U32>(pixels);
  Colours colours;
  for (int c = 0; c < 3; ++c) {
    const F32 byte = ToFloat(S32(words >> (8 * channels.byteOf[c])) & 0xFF);
    colours.colour[c] = kKeepsBytes ? byte : (byte - channels.mean[c]) / channels.deviation[c];
  }
  return colours;
}

// Adding 2^23 rounds, and the bits of the sum count up from those of 2^23 until infinity; all
// else is negative or NaN. Narrowing saturates what lies above 255.
inline S32 RoundToByte(F32 v) {
  const S32 bits = S32(v + 0x1p23F);
  const S32 inRange = (bits >= Broadcast<S32>(0x4B000000)) & (bits <= Broadcast<S32>(0x7F800000));
  return S32(U32(bits) - 0x4B000000U) & inRange;
}

// Floats to bytes a block at a time: convert turns a vector of floats into 32-bit integers, which
// narrowing saturates to bytes.
template <typename Convert>
void NarrowFloats(uint8_t* dst, int64_t dstStride, const float* src, int64_t srcStride,
                  int32_t width, int32_t height, Convert convert) {
  for (int32_t y = 0; y < height; ++y) {
    ForEachBlock<kBytes>(width, [=](intptr_t x) {
      const float* p = src + y * srcStride + x;
      Store(dst + y * dstStride + x,
            NarrowInOrder(convert(Load<F32>(p)), convert(Load<F32>(p + kPixelLanes)),
                          convert(Load<F32>(p + 2 * kPixelLanes)),
                          convert(Load<F32>(p + 3 * kPixelLanes))));
    });
  }
}

// Bytes to floats a block at a time, each stored as convert gives it.
template <typename Convert>
void WidenBytes(float* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t width,
                int32_t height, Convert convert) {
  for (int32_t y = 0; y < height; ++y) {
    ForEachBlock<kBytes>(width, [=](intptr_t x) {
      const Quarters<S32> values = LoadInOrder(src + y * srcStride + x);
      for (int i = 0; i < 4; ++i) {
        Store(dst + y * dstStride + x + i * kPixelLanes, convert(ToFloat(values.part[i])));
      }
    });
  }
}

[[gnu::flatten]] inline void RoundFloatsToBytes(uint8_t* dst, int64_t dstStride, const float* src,
                                                int64_t srcStride, int32_t width, int32_t height) {
  if (width < kBytes) return RoundF32ToU8(dst, dstStride, src, srcStride, width, height);
  NarrowFloats(dst, dstStride, src, srcStride, width, height,
               [=](F32 v) { return RoundToByte(v); });
}

[[gnu::flatten]] inline void NormaliseBytes(float* dst, int64_t dstStride, const uint8_t* src,
                                            int64_t srcStride, int32_t width, int32_t height,
                                            float mean, float deviation) {
  if (width < kBytes) {
    return NormaliseU8ToF32(dst, dstStride, src, srcStride, width, height, mean, deviation);
  }
  WidenBytes(dst, dstStride, src, srcStride, width, height,
             [=](F32 v) { return (v - mean) / deviation; });
}

template <bool kKeepsBytes>
[[gnu::flatten]] void SplitRows(float* dst, int64_t dstStride, int64_t planeStride,
                                const uint8_t* src, int64_t srcStride, int32_t width,
                                int32_t height, PixelChannels channels) {
  for (int32_t y = 0; y < height; ++y) {
    ForEachBlock<kPixelLanes>(width, [=](intptr_t x) {
      const Colours colours = LoadColours<kKeepsBytes>(src + y * srcStride + 4 * x, channels);
      for (int c = 0; c < 3; ++c)
        Store(dst + c * planeStride + y * dstStride + x, colours.colour[c]);
    });
  }
}

inline void SplitPixelsToPlanes(float* dst, int64_t dstStride, int64_t planeStride,
                                const uint8_t* src, int64_t srcStride, int32_t width,
                                int32_t height, const PixelChannels& channels) {
  if (width < kPixelLanes) {
    return SplitPixels(dst, dstStride, planeStride, src, srcStride, width, height, channels);
  }
  if (KeepsBytes(channels)) {
    return SplitRows<true>(dst, dstStride, planeStride, src, srcStride, width, height, channels);
  }
  SplitRows<false>(dst, dstStride, planeStride, src, srcStride, width, height, channels);
}

template <bool kKeepsBytes>
[[gnu::flatten]] void InterleaveRows(float* dst, int64_t dstStride, const uint8_t* src,
                                     int64_t srcStride, int32_t width, int32_t height,
                                     PixelChannels channels) {
  for (int32_t y = 0; y < height; ++y) {
    ForEachBlock<kPixelLanes>(width, [=](intptr_t x) {
      const Colours colours = LoadColours<kKeepsBytes>(src + y * srcStride + 4 * x, channels);
      float* out = dst + y * dstStride + 3 * x;
      Store(out, Interleaved<0>(colours));
      Store(out + kPixelLanes, Interleaved<1>(colours));
      Store(out + 2 * kPixelLanes, Interleaved<2>(colours));
    });
  }
}

inline void InterleavePixelsToFloats(float* dst, int64_t dstStride, const uint8_t* src,
                                     int64_t srcStride, int32_t width, int32_t height,
                                     const PixelChannels& channels) {
  if (width < kPixelLanes) {
    return InterleavePixels(dst, dstStride, src, srcStride, width, height, channels);
  }
  if (KeepsBytes(channels)) {
    return InterleaveRows<true>(dst, dstStride, src, srcStride, width, height, channels);
  }
  InterleaveRows<false>(dst, dstStride, src, srcStride, width, height, channels);
}

[[gnu::flatten]] inline void MergePlanesToPixels(uint8_t* dst, int64_t dstStride,
                                                 const uint8_t* const src[3],
                                                 const int64_t srcStrides[3], int32_t width,
                                                 int32_t height) {
  if (width < kBytes) return MergePlanes(dst, dstStride, src, srcStrides, width, height);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* c0 = src[0] + y * srcStrides[0];
    const uint8_t* c1 = src[1] + y * srcStrides[1];
    const uint8_t* c2 = src[2] + y * srcStrides[2];
    uint8_t* row = dst + y * dstStride;
    ForEachBlock<kBytes>(width, [=](intptr_t x) {
      const U8 first = Load(c0 + x), second = Load(c1 + x), third = Load(c2 + x);
      const U16 low[2] = {U16(Zip<0>(U8{}, first)), U16(Zip<1>(U8{}, first))};
      const U16 high[2] = {U16(Zip<0>(second, third)), U16(Zip<1>(second, third))};
      for (int half = 0; half < 2; ++half) {
        Store(row + 4 * x + 2 * half * kBytes, Zip<0>(low[half], high[half]));
        Store(row + 4 * x + (2 * half + 1) * kBytes, Zip<1>(low[half], high[half]));
      }
    });
  }
}

}  // namespace ns_qim::QIM_ISA
