// Arithmetic of two operands with broadcasting. These steps take any layout: the runtime hands
// them shapes of one rank, and XNNPACK broadcasts by those as the plain step does.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "runtime/xnnpack/binary_rows.h"
#include "runtime/xnnpack/claims.h"
#include "runtime/xnnpack/primitive.h"

namespace ns_qim::runtime::xnnpack {
namespace {

using Setup = xnn_status (*)(xnn_operator_t op, size_t rank1, const size_t* shape1, size_t rank2,
                             const size_t* shape2, const float* input1, const float* input2,
                             float* output, pthreadpool_t threadpool);

using Extents6 = std::array<size_t, XNN_MAX_TENSOR_DIMS>;

class BinaryStep final : public Step {
 public:
  BinaryStep(Operator op, Setup setup, std::array<PaddedFloats, 2> constants,
             std::optional<RowOperation> arithmetic)
      : op(std::move(op)), setup(setup), constants(std::move(constants)), arithmetic(arithmetic) {}

  // Where the operands meet as repeated rows in memory, the step computes them itself.
  void Finish(std::span<const Shape> inputs, std::span<const Shape> outputs) override {
    if (arithmetic) rows = RowBroadcastOf(inputs[0], inputs[1], outputs[0]);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    Extents6 shapes[2];
    const float* operands[2];
    for (size_t i = 0; i < 2; ++i) {
      std::copy(inputs[i].shape.begin(), inputs[i].shape.end(), shapes[i].begin());
      operands[i] = constants[i].data() ? constants[i].data() : inputs[i].Data<const float>();
    }
    float* result = outputs[0].Data<float>();
    const float* addend = sums ? inputs[2].Data<const float>() : nullptr;
    if (rows) {
      ComputeRows(*arithmetic, *rows, operands[0], operands[1], result, addend);
      return;
    }
    if (setup(op.get(), inputs[0].shape.size(), shapes[0].data(), inputs[1].shape.size(),
              shapes[1].data(), operands[0], operands[1], result, nullptr) != xnn_status_success ||
        xnn_run_operator(op.get(), nullptr) != xnn_status_success) {
      ReportFailedRun();
      return;
    }
    if (addend) {
      const RowBroadcast whole{.rows = 1, .width = outputs[0].Count()};
      ComputeRows(RowOperation::kAdd, whole, result, addend, result);
    }
  }

  // An addition of a value of the result's shape after the arithmetic, as a gate times a map
  // plus the block's input in squeeze-and-excitation blocks: the sum is added as each result is
  // stored, which saves the addition a pass over the map.
  bool Absorb(PrepareContext& next, size_t operand) override {
    if (sums || !AddsComputedValueOfSameShape(next, operand)) return false;
    sums = true;
    return true;
  }

 private:
  Operator op;
  Setup setup;
  // Copies, with slack, of the operands known at load.
  std::array<PaddedFloats, 2> constants;
  std::optional<RowOperation> arithmetic;
  std::optional<RowBroadcast> rows;
  bool sums = false;  // Whether the step has taken in an addition, whose other operand is third.
};

// A constant with one extent above 1 at most lies alike in every layout, so a copy of it can
// stand in for the runtime's. Others are declined: nothing says that XNNPACK may read past them.
bool CopyConstant(const ValueInfo& input, PaddedFloats& copy) {
  if (!input.constant) return true;
  if (std::ranges::count_if(input.shape, [](int64_t extent) { return extent > 1; }) > 1) {
    return false;
  }
  copy = PaddedFloats(input.constant->Data<float>(), static_cast<size_t>(input.constant->Count()));
  return true;
}

template <auto create>
xnn_status Unbounded(xnn_operator_t* op) {
  return create(-kUnbounded, kUnbounded, 0, op);
}
template <auto create>
xnn_status Unclamped(xnn_operator_t* op) {
  return create(0, op);
}

struct Arithmetic {
  std::string_view name;
  xnn_status (*create)(xnn_operator_t* op);
  Setup setup;
};

// Sum, Max and Min of two operands only.
constexpr Arithmetic kArithmetic[] = {
    {"Add", Unbounded<xnn_create_add_nd_f32>, xnn_setup_add_nd_f32},
    {"Sub", Unbounded<xnn_create_subtract_nd_f32>, xnn_setup_subtract_nd_f32},
    {"Mul", Unbounded<xnn_create_multiply_nd_f32>, xnn_setup_multiply_nd_f32},
    {"Div", Unbounded<xnn_create_divide_nd_f32>, xnn_setup_divide_nd_f32},
    {"Sum", Unbounded<xnn_create_add_nd_f32>, xnn_setup_add_nd_f32},
    {"Max", Unclamped<xnn_create_maximum_nd_f32>, xnn_setup_maximum_nd_f32},
    {"Min", Unclamped<xnn_create_minimum_nd_f32>, xnn_setup_minimum_nd_f32},
};

}  // namespace

std::unique_ptr<Step> ClaimBinary(PrepareContext& context) {
  const auto kind = std::ranges::find(kArithmetic, context.OpType(), &Arithmetic::name);
  if (kind == std::end(kArithmetic) || !Ready() || context.InputCount() != 2 ||
      !context.HasInput(0) || !context.HasInput(1) || !FloatInputs(context) ||
      AllInputsConstant(context)) {
    return nullptr;
  }
  std::array<PaddedFloats, 2> constants;
  for (size_t i = 0; i < 2; ++i) {
    const ValueInfo& input = context.Input(i);
    if (input.shape.size() > XNN_MAX_TENSOR_DIMS || !CopyConstant(input, constants[i])) {
      return nullptr;
    }
  }
  xnn_operator_t op = nullptr;
  Operator owned = Created(kind->create(&op), op);
  if (!owned) return nullptr;
  return std::make_unique<BinaryStep>(std::move(owned), kind->setup, std::move(constants),
                                      RowArithmetic(context.OpType()));
}

}  // namespace ns_qim::runtime::xnnpack
