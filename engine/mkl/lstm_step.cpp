/*
 * Compiles the LSTM step body for SSE2 and chooses between that and the AVX2 form by the
 * processor's feature bits.
 */
#include "engine/mkl/lstm_step.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cpu/cpu_features.h"
#include "cpu/simd/target.h"

namespace ns_qim {
namespace avx2 {
void LstmStepBody(const LstmShape& shape, const LstmOperands& operands);
}  // namespace avx2
}  // namespace ns_qim

// The body names its namespace after this macro, which keeps the two forms distinct symbols.
#define QIM_ISA sse2
QIM_BEGIN_TARGET("sse2")
#include "cpu/simd/sse2.h"
#include "engine/mkl/lstm_step_body.h"
QIM_END_TARGET
#undef QIM_ISA

namespace ns_qim {

LstmStepFunction* LstmStep() {
  return (CpuFeatures & kCpuAvx2) != 0 ? avx2::LstmStepBody : sse2::LstmStepBody;
}

}  // namespace ns_qim
