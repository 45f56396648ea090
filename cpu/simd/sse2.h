/*
 * Implements the operations that vector.h lists with SSE2 intrinsics on 16-byte vectors. The
 * vector types there are sized by kBytes, so the constant has to be defined before that header is
 * included. Widening interleaves with zeros and narrowing packs with saturation, and both keep the
 * lanes in order here. Loading or storing a whole vector's worth of bytes in order is therefore
 * just two rounds of them.
 */
#pragma once

// The operations of vector.h in SSE2.

namespace ns_qim::QIM_ISA {
constexpr int kBytes = 16;
}

#include "cpu/simd/vector.h"

namespace ns_qim::QIM_ISA {

template <typename V = U8, int N = kBytes>
V Load(const void* p) {
  if constexpr (N == 16) {
    return V(_mm_loadu_si128(static_cast<const __m128i*>(p)));
  } else {
    // Goes through an integer register, so exactly N bytes are read and the other lanes are zero.
    // LoadWord limits N to 8.
    return V(_mm_cvtsi64_si128(LoadWord<N>(p)));
  }
}

template <int N = kBytes, typename V>
void Store(void* p, V v) {
  if constexpr (N == 16) {
    _mm_storeu_si128(static_cast<__m128i*>(p), __m128i(v));
  } else {
    StoreWord<N>(p, U64(v)[0]);
  }
}

inline Halves<U16> Widen(U8 v) {
  return {U16(_mm_unpacklo_epi8(__m128i(v), __m128i{})),
          U16(_mm_unpackhi_epi8(__m128i(v), __m128i{}))};
}

inline Halves<S32> Widen(U16 v) {
  return {S32(_mm_unpacklo_epi16(__m128i(v), __m128i{})),
          S32(_mm_unpackhi_epi16(__m128i(v), __m128i{}))};
}

// Takes signed lanes: 300 becomes 255 and -5 becomes 0.
inline U8 Narrow(S16 low, S16 high) { return U8(_mm_packus_epi16(__m128i(low), __m128i(high))); }
inline S16 Narrow(S32 low, S32 high) { return S16(_mm_packs_epi32(__m128i(low), __m128i(high))); }

template <int N>
U16 LoadAs16(const uint8_t* p) {
  return Widen(Load<U8, N>(p)).low;
}

template <int N>
S32 LoadAs32(const uint8_t* p) {
  return Widen(LoadAs16<N>(p)).low;
}

template <int N>
void StoreAs8(uint8_t* p, S16 v) {
  // Both halves hold the same bytes, and only the first N, at most 8, are stored.
  Store<N>(p, Narrow(v, v));
}

template <int N>
void StoreAs8(uint8_t* p, S32 v) {
  StoreAs8<N>(p, Narrow(v, v));
}

inline U8 Min(U8 a, U8 b) { return U8(_mm_min_epu8(__m128i(a), __m128i(b))); }
inline U8 Max(U8 a, U8 b) { return U8(_mm_max_epu8(__m128i(a), __m128i(b))); }
inline U8 SubtractSaturated(U8 a, U8 b) { return U8(_mm_subs_epu8(__m128i(a), __m128i(b))); }
inline U16 MultiplyHigh(U16 a, U16 b) { return U16(_mm_mulhi_epu16(__m128i(a), __m128i(b))); }
inline F32 MultiplyAdd(F32 a, F32 b, F32 c) { return a * b + c; }
// NaN and values outside the range of int32_t give the lowest integer.
inline S32 Truncate(F32 v) { return S32(_mm_cvttps_epi32(v)); }
// Looks at the top bit of each byte only, which suffices for lanes of all ones or all zeros.
inline bool Any(U8 mask) { return _mm_movemask_epi8(__m128i(mask)) != 0; }

// Gives b when either is NaN.
inline F32 Min(F32 a, F32 b) { return _mm_min_ps(a, b); }
inline F32 Max(F32 a, F32 b) { return _mm_max_ps(a, b); }

// Each half's eight bytes add up to at most 2040 in lanes 0 and 2; lanes 1 and 3 stay zero.
inline U32 SumBytes(U8 v) { return U32(_mm_sad_epu8(__m128i(v), __m128i{})); }

inline U32 SumProducts(U8 a, U8 b) {
  // The multiplication takes signed 16-bit lanes, which bytes widened to 0 to 255 fit.
  const Pairs<U16> x = Split(a), y = Split(b);
  return U32(_mm_madd_epi16(__m128i(x.even), __m128i(y.even))) +
         U32(_mm_madd_epi16(__m128i(x.odd), __m128i(y.odd)));
}

inline S32 MultiplyAddPairs(S16 a, S16 b) { return S32(_mm_madd_epi16(__m128i(a), __m128i(b))); }

inline Halves<S16> Interleave(S16 a, S16 b) {
  return {S16(_mm_unpacklo_epi16(__m128i(a), __m128i(b))),
          S16(_mm_unpackhi_epi16(__m128i(a), __m128i(b)))};
}

inline void StoreInOrder(int32_t* p, Halves<S32> v) {
  Store(p, v.low);
  Store(p + 4, v.high);
}

// The remaining operations are not common to all instruction sets.

// A vector's worth of bytes as four vectors, in order.
inline Quarters<S32> LoadInOrder(const uint8_t* p) {
  const Halves<U16> wide = Widen(Load(p));
  const Halves<S32> low = Widen(wide.low), high = Widen(wide.high);
  return {{low.low, low.high, high.low, high.high}};
}

// Four vectors to one of saturated bytes, in order.
inline U8 NarrowInOrder(S32 a, S32 b, S32 c, S32 d) { return Narrow(Narrow(a, b), Narrow(c, d)); }

// Moves every lane Count places towards the end; zeros enter.
template <int Count>
U16 ShiftLanes(U16 v) {
  return U16(_mm_slli_si128(__m128i(v), 2 * Count));
}

}  // namespace ns_qim::QIM_ISA
