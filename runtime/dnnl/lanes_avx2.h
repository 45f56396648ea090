// Lane masks for the last, partial vector of a row, for the bodies of AVX2 sources: include it
// after QIM_BEGIN_TARGET, as cpu/simd/target.h describes. It includes nothing itself.
#pragma once

namespace ns_qim::runtime::avx2 {

// The lanes below `count` set, for masked loads and stores of the first `count` of eight floats.
inline __m256i FirstLanes(int64_t count) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), lanes);
}

}  // namespace ns_qim::runtime::avx2
