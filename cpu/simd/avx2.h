#pragma once

// The operations of vector.h in AVX2, whose widening and narrowing work within each 128-bit half.

namespace ns_qim::QIM_ISA {
constexpr int kBytes = 32;
}

#include "cpu/simd/vector.h"

namespace ns_qim::QIM_ISA {

template <typename V>
__m128i LowHalf(V v) {
  return _mm256_castsi256_si128(__m256i(v));
}

template <typename V>
__m128i HighHalf(V v) {
  return _mm256_extracti128_si256(__m256i(v), 1);
}

template <int N>
__m128i LoadHalf(const void* p) {
  if constexpr (N == 16) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
  } else {
    return _mm_cvtsi64_si128(LoadWord<N>(p));
  }
}

template <int N>
void StoreHalf(void* p, __m128i v) {
  if constexpr (N == 16) {
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
  } else {
    StoreWord<N>(p, v[0]);
  }
}

template <typename V = U8, int N = kBytes>
V Load(const void* p) {
  if constexpr (N == 32) {
    return V(_mm256_loadu_si256(static_cast<const __m256i*>(p)));
  } else {
    return V(_mm256_zextsi128_si256(LoadHalf<N>(p)));
  }
}

template <int N = kBytes, typename V>
void Store(void* p, V v) {
  if constexpr (N == 32) {
    _mm256_storeu_si256(static_cast<__m256i*>(p), __m256i(v));
  } else {
    StoreHalf<N>(p, LowHalf(v));
  }
}

inline Halves<U16> Widen(U8 v) {
  return {U16(_mm256_unpacklo_epi8(__m256i(v), __m256i{})),
          U16(_mm256_unpackhi_epi8(__m256i(v), __m256i{}))};
}

inline Halves<S32> Widen(U16 v) {
  return {S32(_mm256_unpacklo_epi16(__m256i(v), __m256i{})),
          S32(_mm256_unpackhi_epi16(__m256i(v), __m256i{}))};
}

inline U8 Narrow(S16 low, S16 high) { return U8(_mm256_packus_epi16(__m256i(low), __m256i(high))); }
inline S16 Narrow(S32 low, S32 high) {
  return S16(_mm256_packs_epi32(__m256i(low), __m256i(high)));
}

template <int N>
U16 LoadAs16(const uint8_t* p) {
  return U16(_mm256_cvtepu8_epi16(LoadHalf<N>(p)));
}

template <int N>
S32 LoadAs32(const uint8_t* p) {
  return S32(_mm256_cvtepu8_epi32(LoadHalf<N>(p)));
}

template <int N>
void StoreAs8(uint8_t* p, S16 v) {
  StoreHalf<N>(p, _mm_packus_epi16(LowHalf(v), HighHalf(v)));
}

template <int N>
void StoreAs8(uint8_t* p, S32 v) {
  const __m128i narrowed = _mm_packs_epi32(LowHalf(v), HighHalf(v));
  StoreHalf<N>(p, _mm_packus_epi16(narrowed, narrowed));
}

inline U8 Min(U8 a, U8 b) { return U8(_mm256_min_epu8(__m256i(a), __m256i(b))); }
inline U8 Max(U8 a, U8 b) { return U8(_mm256_max_epu8(__m256i(a), __m256i(b))); }
inline U8 SubtractSaturated(U8 a, U8 b) { return U8(_mm256_subs_epu8(__m256i(a), __m256i(b))); }
inline U16 MultiplyHigh(U16 a, U16 b) { return U16(_mm256_mulhi_epu16(__m256i(a), __m256i(b))); }
inline F32 MultiplyAdd(F32 a, F32 b, F32 c) { return a * b + c; }
inline S32 Truncate(F32 v) { return S32(_mm256_cvttps_epi32(v)); }
inline bool Any(U8 mask) { return _mm256_movemask_epi8(__m256i(mask)) != 0; }

// Gives b when either is NaN.
inline F32 Min(F32 a, F32 b) { return _mm256_min_ps(a, b); }
inline F32 Max(F32 a, F32 b) { return _mm256_max_ps(a, b); }

inline U32 SumBytes(U8 v) { return U32(_mm256_sad_epu8(__m256i(v), __m256i{})); }

inline U32 SumProducts(U8 a, U8 b) {
  const Pairs<U16> x = Split(a), y = Split(b);
  return U32(_mm256_madd_epi16(__m256i(x.even), __m256i(y.even))) +
         U32(_mm256_madd_epi16(__m256i(x.odd), __m256i(y.odd)));
}

inline S32 MultiplyAddPairs(S16 a, S16 b) { return S32(_mm256_madd_epi16(__m256i(a), __m256i(b))); }

inline Halves<S16> Interleave(S16 a, S16 b) {
  return {S16(_mm256_unpacklo_epi16(__m256i(a), __m256i(b))),
          S16(_mm256_unpackhi_epi16(__m256i(a), __m256i(b)))};
}

inline void StoreInOrder(int32_t* p, Halves<S32> v) {
  Store(p, _mm256_permute2x128_si256(__m256i(v.low), __m256i(v.high), 0x20));
  Store(p + 8, _mm256_permute2x128_si256(__m256i(v.low), __m256i(v.high), 0x31));
}

// The remaining operations are not common to all instruction sets.

// A vector's worth of bytes as four vectors, in order.
inline Quarters<S32> LoadInOrder(const uint8_t* p) {
  return {{LoadAs32<8>(p), LoadAs32<8>(p + 8), LoadAs32<8>(p + 16), LoadAs32<8>(p + 24)}};
}

// Four vectors to one of saturated bytes, in order.
inline U8 NarrowInOrder(S32 a, S32 b, S32 c, S32 d) {
  const auto groups = U32(Narrow(Narrow(a, b), Narrow(c, d)));
  return U8(__builtin_shufflevector(groups, groups, 0, 4, 1, 5, 2, 6, 3, 7));
}

// Two rows of 16 bytes in one vector, the first in the low half.
inline U8 LoadHalves(const void* low, const void* high) {
  return U8(_mm256_set_m128i(LoadHalf<16>(high), LoadHalf<16>(low)));
}

inline void StoreHalves(void* low, void* high, U8 v) {
  StoreHalf<16>(low, LowHalf(v));
  StoreHalf<16>(high, HighHalf(v));
}

// The high half of a followed by the low half of b: of two vectors that each hold two consecutive
// rows, the two rows in between.
template <typename V>
V InnerHalves(V a, V b) {
  return V(_mm256_permute2x128_si256(__m256i(a), __m256i(b), 0x21));
}

}  // namespace ns_qim::QIM_ISA
