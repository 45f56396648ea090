#include "runtime/xnnpack/primitive.h"

#include <algorithm>

namespace ns_qim::runtime::xnnpack {

bool Ready() {
  // Never undone: the operators of a model may outlive any one owner of the library.
  static const bool ready = xnn_initialize(nullptr) == xnn_status_success;
  return ready;
}

Operator Created(xnn_status status, xnn_operator_t op) {
  Operator owned(op);
  if (status != xnn_status_success) owned.reset();
  return owned;
}

void PrimitiveStep::Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
                        std::span<std::byte> /*scratch*/) {
  bind(op.get(), extents, inputs, outputs);
  xnn_run_operator(op.get(), nullptr);
}

std::unique_ptr<Step> BoundStep(Operator op, Bind bind, const Extents& extents, size_t inputCount,
                                size_t outputCount) {
  if (!op) return nullptr;
  std::vector<float> input(inputCount + XNN_EXTRA_BYTES / sizeof(float));
  std::vector<float> output(outputCount);
  const TensorView inputs{.type = DataType::FLOAT, .shape = {}, .data = input.data()};
  const TensorView outputs{.type = DataType::FLOAT, .shape = {}, .data = output.data()};
  if (bind(op.get(), extents, {&inputs, 1}, {&outputs, 1}) != xnn_status_success) return nullptr;
  return std::make_unique<PrimitiveStep>(std::move(op), bind, extents);
}

PaddedFloats::PaddedFloats(const float* first, size_t count)
    : values(count + XNN_EXTRA_BYTES / sizeof(float)) {
  std::copy_n(first, count, values.begin());
}

bool FloatInputs(const PrepareContext& context) {
  for (size_t i = 0; i < context.InputCount(); ++i) {
    if (!context.HasInput(i)) continue;
    const ValueInfo& input = context.Input(i);
    if (input.type != DataType::FLOAT || ElementCount(input.shape) <= 0) return false;
  }
  return true;
}

bool AllInputsConstant(const PrepareContext& context) {
  for (size_t i = 0; i < context.InputCount(); ++i) {
    if (context.HasInput(i) && !context.Input(i).constant) return false;
  }
  return true;
}

const Tensor* Constant(const PrepareContext& context, size_t index) {
  return index < context.InputCount() && context.HasInput(index) ? context.Input(index).constant
                                                                 : nullptr;
}

size_t CountFrom(const Shape& shape, size_t first) {
  size_t count = 1;
  for (size_t i = first; i < shape.size(); ++i) count *= static_cast<size_t>(shape[i]);
  return count;
}

}  // namespace ns_qim::runtime::xnnpack
