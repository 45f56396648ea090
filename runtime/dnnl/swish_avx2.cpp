#include <cstdint>

#include "cpu/cpu_features.h"
#include "cpu/simd/target.h"
#include "runtime/dnnl/swish.h"

namespace ns_qim::runtime {

bool HasOwnSwish() { return (CpuFeatures & (kCpuAvx2 | kCpuFma)) == (kCpuAvx2 | kCpuFma); }

}  // namespace ns_qim::runtime

QIM_BEGIN_TARGET("avx2,fma")
#include "runtime/dnnl/activation_vectors_avx2.h"

namespace ns_qim::runtime::avx2 {
using V = __m256;

void Swish(const float* x, float* y, int64_t count) {
  constexpr int64_t kLanes = 8;
  int64_t i = 0;
  // Two vectors at a time, so that the latencies of one hide behind the other's work.
  for (; i + 2 * kLanes <= count; i += 2 * kLanes) {
    const V a = _mm256_loadu_ps(x + i);
    const V b = _mm256_loadu_ps(x + i + kLanes);
    _mm256_storeu_ps(y + i, SwishVector(a));
    _mm256_storeu_ps(y + i + kLanes, SwishVector(b));
  }
  for (; i + kLanes <= count; i += kLanes)
    _mm256_storeu_ps(y + i, SwishVector(_mm256_loadu_ps(x + i)));
  if (i < count) {
    // The last few through a full vector, so that they round as the others do.
    alignas(32) float rest[kLanes] = {};
    for (int64_t j = i; j < count; ++j) rest[j - i] = x[j];
    _mm256_store_ps(rest, SwishVector(_mm256_load_ps(rest)));
    for (int64_t j = i; j < count; ++j) y[j] = rest[j - i];
  }
}

}  // namespace ns_qim::runtime::avx2
QIM_END_TARGET

namespace ns_qim::runtime {

void Swish(const float* x, float* y, int64_t count) { avx2::Swish(x, y, count); }

}  // namespace ns_qim::runtime
