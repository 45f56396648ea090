// The tables that ElementwiseOperators() joins: each file of the family lists its own operators.
#pragma once

#include <span>

#include "runtime/operator.h"

namespace ns_qim::runtime {

std::span<const OperatorEntry> UnaryOperators();          // Activations and functions of one value.
std::span<const OperatorEntry> ArithmeticOperators();     // Add, Pow, Max, Sum and their kin.
std::span<const OperatorEntry> LogicOperators();          // Comparisons, Boolean logic, Where.
std::span<const OperatorEntry> BitOperators();            // BitShift.
std::span<const OperatorEntry> ReductionOperators();      // ReduceSum and its kin.
std::span<const OperatorEntry> IndexOperators();          // ArgMax, ArgMin.
std::span<const OperatorEntry> ScanOperators();           // CumSum.
std::span<const OperatorEntry> SoftmaxOperators();        // Softmax, LogSoftmax.
std::span<const OperatorEntry> NormalizationOperators();  // Batch, instance and layer.
std::span<const OperatorEntry> GroupNormalizationOperators();  // Group and Lp normalization.
std::span<const OperatorEntry> SmoothOperators();              // Gelu, Mish.
std::span<const OperatorEntry> BitwiseOperators();             // BitwiseAnd, Or and Xor.

}  // namespace ns_qim::runtime
