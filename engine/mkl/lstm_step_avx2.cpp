/*
 * Compiles the same LSTM step body for AVX2, as avx2::LstmStepBody.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cpu/simd/target.h"
#include "engine/mkl/lstm_step.h"

#define QIM_ISA avx2
QIM_BEGIN_TARGET("avx2")
#include "cpu/simd/avx2.h"
#include "engine/mkl/lstm_step_body.h"
QIM_END_TARGET
