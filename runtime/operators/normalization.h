// What the normalisations share: their prepare functions, which NormalizationOperators() lists,
// and the statistics of a run of values.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/operator.h"

namespace ns_qim::runtime {

std::unique_ptr<Step> PrepareBatchNormalization(PrepareContext& context);
std::unique_ptr<Step> PrepareInstanceNormalization(PrepareContext& context);
std::unique_ptr<Step> PrepareLayerNormalization(PrepareContext& context);
// A layer normalisation of the sum of two values, which a graph rule writes: the addends, then
// the operands of LayerNormalization after its first, and its attributes.
std::unique_ptr<Step> PrepareSumLayerNormalization(PrepareContext& context);

struct Moments {
  double mean = 0;
  double variance = 0;  // Of the population: divided by the count, not the count less one.
};

// In double and in two passes, the mean first, so that a large mean costs no precision.
// An empty run has zero mean and variance.
Moments MomentsOf(const float* x, int64_t count);

// The input of a normalisation by channel: FLOAT, with channels on axis 1. Refuses any other.
const ValueInfo& ChannelledInput(const PrepareContext& context);

// Refuses an operand that is not FLOAT or does not hold `count` values.
void CheckParameter(const PrepareContext& context, size_t index, const char* name, int64_t count);

}  // namespace ns_qim::runtime
