#include "runtime/operators/quantized_gemm.h"

#include "cpu/cpu_features.h"

namespace ns_qim::runtime::quantized {
namespace {

using Form = void (*)(int64_t, int64_t, int64_t, const int16_t*, int64_t, const int16_t*, int32_t*,
                      int64_t);

Form ChooseForm(uint32_t features) {
#if defined(__x86_64__)
  return (features & kCpuAvx2) ? MultiplyPairedAvx2 : MultiplyPairedSse2;
#else
  (void)features;
  return MultiplyPairedNeon;
#endif
}

}  // namespace

void IntegerGemm(int64_t rows, int64_t cols, int64_t depth, const int16_t* lhs, int64_t lhsStride,
                 const int16_t* rhs, int32_t* out, int64_t outStride) {
  static const Form form = ChooseForm(CpuFeatures);
  form(rows, cols, depth / 2, lhs, lhsStride, rhs, out, outStride);
}

}  // namespace ns_qim::runtime::quantized
