// Softmax and LogSoftmax. Before opset 13 the input is seen as a matrix whose rows start at the
// axis (default 1) and each row is normalised as a whole; from 13 on, only the axis (default -1)
// is normalised, for every position of the others.
//
// Exponentials are shifted by the row's maximum so that none overflows, and summed in double.
// A NaN need not win the maximum: it makes its whole row NaN through the sum anyway.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include "runtime/operator.h"
#include "runtime/operators/elementwise_families.h"
#include "runtime/operators/elementwise_loops.h"
#include "runtime/operators/elementwise_steps.h"

namespace ns_qim::runtime {
namespace {

// One contiguous row. The exponentials wait in the output for the sum.
template <bool kLog>
void SoftmaxRow(const float* x, float* out, int64_t length) {
  float shift = -std::numeric_limits<float>::infinity();
  for (int64_t i = 0; i < length; ++i) shift = std::max(shift, x[i]);
  for (int64_t i = 0; i < length; ++i) out[i] = std::exp(x[i] - shift);
  const double sum = SumOf(out, length);
  if constexpr (kLog) {
    const float logSum = static_cast<float>(std::log(sum));
    for (int64_t i = 0; i < length; ++i) out[i] = (x[i] - shift) - logSum;
  } else {
    const float scale = static_cast<float>(1 / sum);
    for (int64_t i = 0; i < length; ++i) out[i] *= scale;
  }
}

// `extent` rows of `inner` elements each, normalised down the columns. The columns' maxima and
// sums go to scratch.
template <bool kLog>
void SoftmaxColumns(const float* x, float* out, int64_t extent, int64_t inner, float* shift,
                    double* sum) {
  std::fill_n(shift, inner, -std::numeric_limits<float>::infinity());
  std::fill_n(sum, inner, 0.0);
  for (int64_t k = 0; k < extent; ++k) {
    const float* row = x + k * inner;
    for (int64_t j = 0; j < inner; ++j) shift[j] = std::max(shift[j], row[j]);
  }
  for (int64_t k = 0; k < extent; ++k) {
    const float* row = x + k * inner;
    float* result = out + k * inner;
    for (int64_t j = 0; j < inner; ++j) {
      const float e = std::exp(row[j] - shift[j]);
      if constexpr (!kLog) result[j] = e;
      sum[j] += e;
    }
  }
  if constexpr (kLog) {
    for (int64_t j = 0; j < inner; ++j) sum[j] = std::log(sum[j]);
    for (int64_t k = 0; k < extent; ++k) {
      const float* row = x + k * inner;
      float* result = out + k * inner;
      for (int64_t j = 0; j < inner; ++j) {
        result[j] = (row[j] - shift[j]) - static_cast<float>(sum[j]);
      }
    }
  } else {
    // The shifts, no longer needed, become the factors.
    for (int64_t j = 0; j < inner; ++j) shift[j] = static_cast<float>(1 / sum[j]);
    for (int64_t k = 0; k < extent; ++k) {
      float* result = out + k * inner;
      for (int64_t j = 0; j < inner; ++j) result[j] *= shift[j];
    }
  }
}

template <bool kLog>
class SoftmaxStep final : public Step {
 public:
  explicit SoftmaxStep(AxisSplit split) : split_(split) {}

  static size_t ScratchBytes(AxisSplit split) {
    return split.inner == 1 ? 0
                            : static_cast<size_t>(split.inner) * (sizeof(double) + sizeof(float));
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const float* x = inputs[0].Data<const float>();
    float* out = outputs[0].Data<float>();
    const int64_t block = split_.extent * split_.inner;
    double* sum = reinterpret_cast<double*>(scratch.data());
    float* shift = reinterpret_cast<float*>(sum + split_.inner);
    for (int64_t o = 0; o < split_.outer; ++o) {
      if (split_.inner == 1) {
        SoftmaxRow<kLog>(x + o * block, out + o * block, split_.extent);
      } else {
        SoftmaxColumns<kLog>(x + o * block, out + o * block, split_.extent, split_.inner, shift,
                             sum);
      }
    }
  }

 private:
  AxisSplit split_;
};

template <bool kLog, bool kWholeRows>
std::unique_ptr<Step> PrepareSoftmax(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  if (x.type != DataType::FLOAT) RefuseType(x.type);
  const int64_t rank = static_cast<int64_t>(x.shape.size());
  const size_t axis = PrepareContext::NormalizeAxis(context.Int("axis", kWholeRows ? 1 : -1), rank);
  const AxisSplit split = SplitShape(x.shape, axis, kWholeRows ? x.shape.size() : axis + 1);
  context.SetOutput(0, x.type, x.shape);
  context.RequestScratch(SoftmaxStep<kLog>::ScratchBytes(split));
  context.AddWork(Priced(ElementCount(x.shape), kSoftmaxUnits));
  return std::make_unique<SoftmaxStep<kLog>>(split);
}

constexpr OperatorEntry kOperators[] = {
    {"Softmax", PrepareSoftmax<false, true>, 1, 12},
    {"Softmax", PrepareSoftmax<false, false>, 13},
    {"LogSoftmax", PrepareSoftmax<true, true>, 1, 12},
    {"LogSoftmax", PrepareSoftmax<true, false>, 13},
};

}  // namespace

std::span<const OperatorEntry> SoftmaxOperators() { return kOperators; }

}  // namespace ns_qim::runtime
