// Operators that copy whole runs of elements between several tensors: Concat, Split, Gather.
// Each sees its operands as rows: the extents before the axis give the number of rows, and the
// axis with everything after it one contiguous run per row.
#include <algorithm>
#include <cstring>
#include <string>

#include "runtime/element_types.h"
#include "runtime/operators/elementwise_loops.h"
#include "runtime/operators/structural.h"

namespace ns_qim::runtime::structural {
namespace {

// Load-time functions validate shapes and attributes and reduce each operator to a few numbers,
// which the steps then replay as plain byte copies on every run. Empty outputs become constants at
// load, and where a single input or output carries all the data, Concat and Split alias it
// instead; a null return means that nothing is left to run. The steps do not check sizes again, so
// the row count, the byte runs and the output shape set on the context must agree. Entry i of a
// run vector belongs to operand i, so an empty operand still has its entry, a zero.
class ConcatStep final : public Step {
 public:
  ConcatStep(int64_t rows, std::vector<size_t> runs) : rows_(rows), runs_(std::move(runs)) {}
  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    auto* output = outputs[0].Data<std::byte>();
    // The output pointer only moves forward while each input is addressed by row. Float inputs of
    // shapes [2, 3] and [2, 1] joined along axis 1 have runs of 12 and 4 bytes: row 1 reads them
    // at offsets 12 and 4 and writes at offsets 16 and 28.
    for (int64_t r = 0; r < rows_; ++r) {
      for (size_t i = 0; i < runs_.size(); ++i) {
        // memcpy needs valid pointers even for zero bytes, so the data of an empty input is not
        // touched.
        if (runs_[i] == 0) continue;
        std::memcpy(output, inputs[i].Data<const std::byte>() + r * runs_[i], runs_[i]);
        output += runs_[i];
      }
    }
  }

 private:
  int64_t rows_;
  std::vector<size_t> runs_;  // Bytes of each input in one row.
};

class SplitStep final : public Step {
 public:
  SplitStep(int64_t rows, std::vector<size_t> runs) : rows_(rows), runs_(std::move(runs)) {}
  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const auto* input = inputs[0].Data<const std::byte>();
    // The mirror of ConcatStep: here the input pointer moves straight through and each output is
    // addressed by row.
    for (int64_t r = 0; r < rows_; ++r) {
      for (size_t o = 0; o < runs_.size(); ++o) {
        if (runs_[o] == 0) continue;
        std::memcpy(outputs[o].Data<std::byte>() + r * runs_[o], input, runs_[o]);
        input += runs_[o];
      }
    }
  }

 private:
  int64_t rows_;
  std::vector<size_t> runs_;  // Bytes of each output in one row.
};

// Indices may be computed by the graph, so they are checked as they are read: a negative one
// counts from the end, and one outside the axis gives zeros rather than a read out of bounds.
template <class Index>
class GatherStep final : public Step {
 public:
  GatherStep(int64_t rows, int64_t extent, size_t run, int64_t indexCount)
      : rows_(rows), extent_(extent), run_(run), indexCount_(indexCount) {}
  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const auto* data = inputs[0].Data<const std::byte>();
    const auto* indices = inputs[1].Data<const Index>();
    auto* output = outputs[0].Data<std::byte>();
    // The output is laid out row by row, then index by index, so its pointer advances by one slice
    // per index. The data pointer stays at the start of its row, because indices may jump
    // backwards or repeat.
    for (int64_t r = 0; r < rows_; ++r, data += extent_ * run_) {
      for (int64_t k = 0; k < indexCount_; ++k, output += run_) {
        const auto value = static_cast<int64_t>(indices[k]);
        // With an extent of 5, -1 becomes 4, while -6 becomes -1 and fails the range test below,
        // as 5 does.
        const int64_t index = value < 0 ? value + extent_ : value;
        if (index < 0 || index >= extent_) {
          std::memset(output, 0, run_);
        } else {
          std::memcpy(output, data + index * run_, run_);
        }
      }
    }
  }

 private:
  int64_t rows_;
  int64_t extent_;  // Of the gathered axis.
  size_t run_;      // Bytes of one slice along the axis.
  // Counts all indices, whatever the rank of their tensor.
  int64_t indexCount_;
};

}  // namespace

std::unique_ptr<Step> PrepareConcat(PrepareContext& context) {
  if (context.InputCount() == 0) PrepareContext::Refuse("there is no input");
  if (!context.FindAttribute("axis")) PrepareContext::Refuse("attribute 'axis' is missing");
  const ValueInfo& first = context.Input(0);
  const auto rank = static_cast<int64_t>(first.shape.size());
  const auto axis =
      static_cast<size_t>(PrepareContext::NormalizeAxis(context.Int("axis", 0), rank));
  Shape outShape = first.shape;
  // The axis starts at zero because the loop adds every input, input 0 included.
  outShape[axis] = 0;
  size_t nonEmpty = 0;
  size_t lastNonEmpty = 0;
  for (size_t i = 0; i < context.InputCount(); ++i) {
    const ValueInfo& input = context.Input(i);
    // Ranks are compared first; the loop stops at the first mismatch, so it does not index past
    // the end of the shorter shape.
    bool matches = input.type == first.type && input.shape.size() == first.shape.size();
    for (size_t d = 0; matches && d < input.shape.size(); ++d) {
      matches = d == axis || input.shape[d] == first.shape[d];
    }
    if (!matches) {
      PrepareContext::Refuse("input " + std::to_string(i) + " of shape " + ShapeText(input.shape) +
                             " does not join input 0 of shape " + ShapeText(first.shape) +
                             " along axis " + std::to_string(axis));
    }
    // Each extent is bounded before it is added, to keep the sum from overflowing. The element
    // count would not reveal a huge extent here if another extent of the same input is zero.
    if (input.shape[axis] > kMaxElements) PrepareContext::Refuse("the output is too large");
    outShape[axis] += input.shape[axis];
    if (ElementCount(input.shape) != 0) {
      ++nonEmpty;
      lastNonEmpty = i;
    }
  }
  CheckShape(outShape, "the output");
  if (ElementCount(outShape) == 0) {
    context.SetOutputConstant(0, Tensor(first.type, outShape));
    return nullptr;
  }
  // Inputs of shapes [2, 0], [2, 3] and [2, 0] joined along axis 1 give just the values of input
  // 1, so no copy is needed.
  if (nonEmpty == 1) {
    context.SetOutputAlias(0, lastNonEmpty, outShape);
    return nullptr;
  }
  const int64_t rows = ElementCount(std::span(first.shape).first(axis));
  // These are the bytes of one position along the axis. For floats of shape [2, 3, 4] and axis 1
  // there are 2 rows, this is 16, and the run of that input is 3 * 16 = 48.
  const auto rowBytes = static_cast<int64_t>(ElementSize(first.type)) *
                        ElementCount(std::span(first.shape).subspan(axis + 1));
  std::vector<size_t> runs;
  for (size_t i = 0; i < context.InputCount(); ++i) {
    runs.push_back(static_cast<size_t>(context.Input(i).shape[axis] * rowBytes));
  }
  // The count is taken before outShape is moved away on the next statement.
  context.AddWork(ElementCount(outShape));
  context.SetOutput(0, first.type, std::move(outShape));
  return std::make_unique<ConcatStep>(rows, std::move(runs));
}

std::unique_ptr<Step> PrepareSplit(PrepareContext& context) {
  const ValueInfo& data = context.Input(0);
  const auto rank = static_cast<int64_t>(data.shape.size());
  const auto axis =
      static_cast<size_t>(PrepareContext::NormalizeAxis(context.Int("axis", 0), rank));
  const size_t parts = context.OutputCount();
  const int64_t extent = data.shape[axis];
  std::vector<int64_t> split = IntsOfAttributeOrInput(context, 13, "split", 1);
  // Zero stands for an absent num_outputs, which is read only from opset 18 on.
  const int64_t count = context.Opset() >= 18 ? context.Int("num_outputs", 0) : 0;
  if (count != 0 && !split.empty()) {
    PrepareContext::Refuse("both split and num_outputs are given");
  }
  // Equality with the number of outputs also makes the count positive, which the division below
  // relies on.
  if (count != 0 && count != static_cast<int64_t>(parts)) {
    PrepareContext::Refuse("num_outputs is " + std::to_string(count) + " for " +
                           std::to_string(parts) + " outputs");
  }
  if (count != 0) {
    // Pieces of the rounded-up size, the last one smaller where the extent does not divide.
    const int64_t size = (extent + count - 1) / count;
    for (int64_t o = 0; o < count; ++o) {
      // An extent of 7 in 3 pieces gives 3, 3, 1. An extent of 5 in 4 pieces has size 2 and gives
      // 2, 2, 1, 0: the clamp turns the last remainder of -1 into an empty piece.
      split.push_back(std::clamp<int64_t>(extent - o * size, 0, size));
    }
  } else if (split.empty()) {
    // Zero parts must be ruled out before the modulo divides by them.
    if (parts == 0 || extent % static_cast<int64_t>(parts) != 0) {
      PrepareContext::Refuse("an extent of " + std::to_string(extent) + " does not split into " +
                             std::to_string(parts) + " equal parts");
    }
    split.assign(parts, extent / static_cast<int64_t>(parts));
  }
  int64_t total = 0;
  for (const int64_t part : split) {
    // Bounding each part by the extent stops a negative part from cancelling an oversized one in
    // the total.
    if (part < 0 || part > extent)
      PrepareContext::Refuse("split " + ShapeText(split) + " is invalid");
    total += part;
  }
  // Both tests are needed: parts 2, 2 fill an extent of 4 but do not serve three outputs.
  if (split.size() != parts || total != extent) {
    PrepareContext::Refuse("split " + ShapeText(split) + " does not cut an extent of " +
                           std::to_string(extent) + " into " + std::to_string(parts) + " outputs");
  }
  if (parts == 1) {
    context.SetOutputAlias(0, 0, data.shape);
    return nullptr;
  }
  const int64_t rows = ElementCount(std::span(data.shape).first(axis));
  const auto rowBytes = static_cast<int64_t>(ElementSize(data.type)) *
                        ElementCount(std::span(data.shape).subspan(axis + 1));
  std::vector<size_t> runs;
  for (size_t o = 0; o < parts; ++o) {
    Shape shape = data.shape;
    shape[axis] = split[o];
    if (ElementCount(shape) == 0) {
      // Nothing of the input lands in an empty output, so the step skips it.
      runs.push_back(0);
      context.SetOutputConstant(o, Tensor(data.type, std::move(shape)));
      continue;
    }
    runs.push_back(static_cast<size_t>(split[o] * rowBytes));
    context.SetOutput(o, data.type, std::move(shape));
  }
  context.AddWork(ElementCount(data.shape));
  return std::make_unique<SplitStep>(rows, std::move(runs));
}

std::unique_ptr<Step> PrepareGather(PrepareContext& context) {
  const ValueInfo& data = context.Input(0);
  const ValueInfo& indices = context.Input(1);
  if (indices.type != DataType::INT64 && indices.type != DataType::INT32) {
    PrepareContext::Refuse(std::string("indices of type ") + TypeName(indices.type) +
                           " are not supported");
  }
  const auto rank = static_cast<int64_t>(data.shape.size());
  const auto axis =
      static_cast<size_t>(PrepareContext::NormalizeAxis(context.Int("axis", 0), rank));
  const int64_t extent = data.shape[axis];
  // Indices known at load are refused when out of range, instead of giving zeros as in GatherStep.
  // The accepted range is the same: -3 to 2 for an extent of 3.
  if (indices.constant) {
    for (int64_t k = 0; k < indices.constant->Count(); ++k) {
      const int64_t value = IntegerAt(indices.type, indices.constant->bytes.data(), k);
      if (value < -extent || value >= extent) {
        PrepareContext::Refuse("index " + std::to_string(value) + " is outside an axis of " +
                               std::to_string(extent));
      }
    }
  }
  // The shape of the indices replaces the axis. Data of shape [2, 5, 4] gathered along axis 1 by
  // indices of shape [3, 1] gives [2, 3, 1, 4]; a scalar index gives [2, 4].
  Shape outShape(data.shape.begin(), data.shape.begin() + static_cast<ptrdiff_t>(axis));
  outShape.insert(outShape.end(), indices.shape.begin(), indices.shape.end());
  outShape.insert(outShape.end(), data.shape.begin() + static_cast<ptrdiff_t>(axis) + 1,
                  data.shape.end());
  CheckShape(outShape, "the output");
  // An empty axis can still pass this test when the indices are computed: data of shape [0] with
  // two indices gives two elements, which the step fills with zeros.
  if (ElementCount(outShape) == 0) {
    context.SetOutputConstant(0, Tensor(data.type, outShape));
    return nullptr;
  }
  const int64_t rows = ElementCount(std::span(data.shape).first(axis));
  const auto run = static_cast<size_t>(static_cast<int64_t>(ElementSize(data.type)) *
                                       ElementCount(std::span(data.shape).subspan(axis + 1)));
  context.AddWork(ElementCount(outShape));
  context.SetOutput(0, data.type, std::move(outShape));
  const int64_t indexCount = ElementCount(indices.shape);
  if (indices.type == DataType::INT32) {
    return std::make_unique<GatherStep<int32_t>>(rows, extent, run, indexCount);
  }
  return std::make_unique<GatherStep<int64_t>>(rows, extent, run, indexCount);
}

}  // namespace ns_qim::runtime::structural
