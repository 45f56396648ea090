#include "engine/mkl/lstm_step.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "cpu/cpu_features.h"
#include "cpu/simd/target.h"

namespace ns_qim {
namespace avx2 {
void LstmStepBody(const LstmShape& shape, const LstmOperands& operands);
}  // namespace avx2
}  // namespace ns_qim

#define QIM_ISA portable
#include "engine/mkl/lstm_step_body.h"
#undef QIM_ISA

namespace ns_qim {

LstmStepFunction* LstmStep() {
  return (CpuFeatures & kCpuAvx2) != 0 ? avx2::LstmStepBody : portable::LstmStepBody;
}

}  // namespace ns_qim
