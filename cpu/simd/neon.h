#pragma once

// The operations of vector.h in NEON.

namespace ns_qim::QIM_ISA {
constexpr int kBytes = 16;
}

#include "cpu/simd/vector.h"

namespace ns_qim::QIM_ISA {

template <typename V = U8, int N = kBytes>
V Load(const void* p) {
  if constexpr (N == 16) {
    return V(vld1q_u8(static_cast<const uint8_t*>(p)));
  } else {
    return V(U64{LoadWord<N>(p), 0});
  }
}

template <int N = kBytes, typename V>
void Store(void* p, V v) {
  if constexpr (N == 16) {
    vst1q_u8(static_cast<uint8_t*>(p), U8(v));
  } else {
    StoreWord<N>(p, U64(v)[0]);
  }
}

inline Halves<U16> Widen(U8 v) { return {vmovl_u8(vget_low_u8(v)), vmovl_high_u8(v)}; }

inline Halves<S32> Widen(U16 v) {
  return {S32(vmovl_u16(vget_low_u16(v))), S32(vmovl_high_u16(v))};
}

inline U8 Narrow(S16 low, S16 high) { return vqmovun_high_s16(vqmovun_s16(low), high); }
inline S16 Narrow(S32 low, S32 high) { return vqmovn_high_s32(vqmovn_s32(low), high); }

template <int N>
U16 LoadAs16(const uint8_t* p) {
  return vmovl_u8(vcreate_u8(LoadWord<N>(p)));
}

template <int N>
S32 LoadAs32(const uint8_t* p) {
  return Widen(LoadAs16<N>(p)).low;
}

template <int N>
void StoreAs8(uint8_t* p, S16 v) {
  StoreWord<N>(p, vget_lane_u64(vreinterpret_u64_u8(vqmovun_s16(v)), 0));
}

template <int N>
void StoreAs8(uint8_t* p, S32 v) {
  StoreAs8<N>(p, Narrow(v, v));
}

inline U8 Min(U8 a, U8 b) { return vminq_u8(a, b); }
inline U8 Max(U8 a, U8 b) { return vmaxq_u8(a, b); }
inline U8 SubtractSaturated(U8 a, U8 b) { return vqsubq_u8(a, b); }
inline F32 MultiplyAdd(F32 a, F32 b, F32 c) { return vfmaq_f32(c, a, b); }
inline S32 Truncate(F32 v) { return vcvtq_s32_f32(v); }
inline bool Any(U8 mask) { return vmaxvq_u32(U32(mask)) != 0; }

inline U16 MultiplyHigh(U16 a, U16 b) {
  return vuzp2q_u16(U16(vmull_u16(vget_low_u16(a), vget_low_u16(b))), U16(vmull_high_u16(a, b)));
}

inline U32 SumBytes(U8 v) { return vpaddlq_u16(vpaddlq_u8(v)); }

inline U32 SumProducts(U8 a, U8 b) {
  return vpadalq_u16(vpaddlq_u16(vmull_u8(vget_low_u8(a), vget_low_u8(b))), vmull_high_u8(a, b));
}

inline S32 MultiplyAddPairs(S16 a, S16 b) {
  return vpaddq_s32(vmull_s16(vget_low_s16(a), vget_low_s16(b)), vmull_high_s16(a, b));
}

inline Halves<S16> Interleave(S16 a, S16 b) { return {vzip1q_s16(a, b), vzip2q_s16(a, b)}; }

inline void StoreInOrder(int32_t* p, Halves<S32> v) {
  Store(p, v.low);
  Store(p + 4, v.high);
}

// Where either is NaN, unlike x86-64, the result is NaN.
inline F32 Min(F32 a, F32 b) { return vminq_f32(a, b); }
inline F32 Max(F32 a, F32 b) { return vmaxq_f32(a, b); }

// The remaining operations are not common to all instruction sets.

// A vector's worth of bytes as four vectors, in order.
inline Quarters<S32> LoadInOrder(const uint8_t* p) {
  const Halves<U16> wide = Widen(Load(p));
  const Halves<S32> low = Widen(wide.low), high = Widen(wide.high);
  return {{low.low, low.high, high.low, high.high}};
}

// Four vectors to one of saturated bytes, in order.
inline U8 NarrowInOrder(S32 a, S32 b, S32 c, S32 d) { return Narrow(Narrow(a, b), Narrow(c, d)); }

// To the nearest integer, halves away from zero.
inline S32 Round(F32 v) { return vcvtaq_s32_f32(v); }

// Moves every lane Count places towards the end; zeros enter.
template <int Count>
U16 ShiftLanes(U16 v) {
  return vextq_u16(U16{}, v, 8 - Count);
}

}  // namespace ns_qim::QIM_ISA
