// ReverseSequence and MaxUnpool: copies that move each element, or each run of elements, to a
// position computed from an operand.
#include <algorithm>
#include <cstring>
#include <string>

#include "runtime/operators/heavy_window.h"
#include "runtime/operators/indexing.h"
#include "runtime/operators/structural.h"
#include "runtime/shapes.h"

namespace ns_qim::runtime::indexing {
namespace {

// The first sequence_lens[b] steps of each batch entry come reversed and the rest as they were. A
// length outside [0, steps] given at run time is taken as the nearest bound.
class ReverseSequenceStep final : public Step {
 public:
  ReverseSequenceStep(int64_t steps, int64_t batch, bool timeFirst, size_t runBytes,
                      DataType lengthType)
      : steps_(steps),
        batch_(batch),
        timeFirst_(timeFirst),
        runBytes_(runBytes),
        lengthType_(lengthType) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const auto* x = inputs[0].Data<const std::byte>();
    auto* y = outputs[0].Data<std::byte>();
    for (int64_t b = 0; b < batch_; ++b) {
      const int64_t length =
          std::clamp(ReadIndex(inputs[1].data, lengthType_, b), int64_t{0}, steps_);
      for (int64_t t = 0; t < steps_; ++t) {
        const int64_t from = t < length ? length - 1 - t : t;
        std::memcpy(y + Offset(t, b), x + Offset(from, b), runBytes_);
      }
    }
  }

 private:
  int64_t Offset(int64_t t, int64_t b) const {
    return (timeFirst_ ? t * batch_ + b : b * steps_ + t) * static_cast<int64_t>(runBytes_);
  }

  int64_t steps_;
  int64_t batch_;
  bool timeFirst_;   // Whether the time axis comes before the batch axis.
  size_t runBytes_;  // Of the elements after both axes.
  DataType lengthType_;
};

// The indices count the elements of the tensor that a pooling with the node's window would have
// taken to X, row-major over all its axes. The output is that tensor, zero but where an index puts
// the element of X beside it; where output_shape asks for other extents, the tensor keeps its
// origin and is cut or padded with zeros at the ends. An index outside that tensor at run time is
// skipped, and of several equal indices the last wins.
class MaxUnpoolStep final : public Step {
 public:
  MaxUnpoolStep(int64_t count, Shape unpooled, Shape output)
      : count_(count),
        unpooled_(std::move(unpooled)),
        output_(std::move(output)),
        outputStrides_(RowMajorStrides(output_)) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const auto* x = inputs[0].Data<const float>();
    const auto* indices = inputs[1].Data<const int64_t>();
    auto* y = outputs[0].Data<float>();
    const int64_t unpooledCount = ElementCount(unpooled_);
    std::fill_n(y, ElementCount(output_), 0.0F);
    for (int64_t j = 0; j < count_; ++j) {
      if (indices[j] < 0 || indices[j] >= unpooledCount) continue;
      const int64_t offset = OutputOffset(indices[j]);
      if (offset >= 0) y[offset] = x[j];
    }
  }

 private:
  // Where the element at `index` of the unpooled tensor lies in the output, or -1 if cut off.
  int64_t OutputOffset(int64_t index) const {
    if (unpooled_ == output_) return index;
    int64_t offset = 0;
    for (size_t d = unpooled_.size(); d-- > 0;) {
      const int64_t coordinate = index % unpooled_[d];
      index /= unpooled_[d];
      if (coordinate >= output_[d]) return -1;
      offset += coordinate * outputStrides_[d];
    }
    return offset;
  }

  int64_t count_;
  Shape unpooled_;  // What the pooling's input would have been.
  Shape output_;
  Shape outputStrides_;
};

// The extents that a pooling with the node's window would have taken back to X's; with
// output_shape the pads do not count.
Shape UnpooledShape(const PrepareContext& context, const Shape& x, bool withPads) {
  // The pads are given; the reader would otherwise choose them.
  if (context.FindAttribute("auto_pad")) {
    PrepareContext::Refuse("auto_pad is not an attribute of MaxUnpool");
  }
  const WindowGeometry window = ReadWindow(context, x, {}, false);
  Shape shape = {x[0], x[1]};
  for (int i = 0; i < window.spatial; ++i) {
    // Each term is at most 2^30 times an extent of X: no overflow.
    const WindowAxis& axis = window.Node(i);
    const int64_t pads = withPads ? axis.padBegin + axis.padEnd : 0;
    shape.push_back((axis.input - 1) * axis.stride + axis.kernel - pads);
  }
  return shape;
}

// The extents that the node's output_shape names, which must be known at load.
Shape GivenShape(const PrepareContext& context, const Shape& x) {
  if (!context.Input(2).constant) {
    PrepareContext::Refuse("output_shape is not known when the model loads");
  }
  std::vector<int64_t> shape = context.ConstantInts(2);
  if (shape.size() != x.size() || shape[0] != x[0] || shape[1] != x[1]) {
    PrepareContext::Refuse("output_shape " + ShapeText(shape) + " does not fit an input of " +
                           ShapeText(x));
  }
  return shape;
}

}  // namespace

std::unique_ptr<Step> PrepareReverseSequence(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  const ValueInfo& lengths = context.Input(1);
  RequireIndexType(lengths, "the sequence lengths");
  if (x.shape.size() < 2) PrepareContext::Refuse("the input has fewer than two axes");
  const int64_t timeAxis = context.Int("time_axis", 0);
  const int64_t batchAxis = context.Int("batch_axis", 1);
  if (!((timeAxis == 0 && batchAxis == 1) || (timeAxis == 1 && batchAxis == 0))) {
    PrepareContext::Refuse("time_axis and batch_axis are not 0 and 1");
  }
  const int64_t steps = x.shape[static_cast<size_t>(timeAxis)];
  const int64_t batch = x.shape[static_cast<size_t>(batchAxis)];
  if (lengths.shape != Shape{batch}) {
    PrepareContext::Refuse("sequence lengths of shape " + ShapeText(lengths.shape) +
                           " do not give one length for each of " + std::to_string(batch));
  }
  if (lengths.constant) {
    for (int64_t b = 0; b < batch; ++b) {
      const int64_t length = ReadIndex(lengths.constant->bytes.data(), lengths.type, b);
      if (length < 0 || length > steps) {
        PrepareContext::Refuse("sequence length " + std::to_string(length) +
                               " is outside a time axis of " + std::to_string(steps));
      }
    }
  }
  if (ElementCount(x.shape) == 0) {
    context.SetOutputConstant(0, Tensor(x.type, x.shape));
    return nullptr;
  }
  const auto runBytes =
      static_cast<size_t>(ElementCount(std::span(x.shape).subspan(2))) * ElementSize(x.type);
  context.AddWork(ElementCount(x.shape));
  context.SetOutput(0, x.type, x.shape);
  return std::make_unique<ReverseSequenceStep>(steps, batch, timeAxis == 0, runBytes, lengths.type);
}

std::unique_ptr<Step> PrepareMaxUnpool(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  const ValueInfo& indices = context.Input(1);
  if (x.type != DataType::FLOAT) PrepareContext::Refuse("the input is not a float tensor");
  if (indices.type != DataType::INT64) PrepareContext::Refuse("the indices are not INT64");
  if (x.shape.size() < 3) PrepareContext::Refuse("the input has no spatial axes");
  if (indices.shape != x.shape) {
    PrepareContext::Refuse("indices of shape " + ShapeText(indices.shape) +
                           " differ from the input's " + ShapeText(x.shape));
  }
  const bool given = context.InputCount() > 2 && context.HasInput(2);
  Shape unpooled = UnpooledShape(context, x.shape, !given);
  Shape shape = given ? GivenShape(context, x.shape) : unpooled;
  structural::CheckShape(unpooled, "the unpooled tensor");
  structural::CheckShape(shape, "the output");
  const int64_t unpooledCount = ElementCount(unpooled);
  if (indices.constant) {
    for (int64_t j = 0; j < indices.constant->Count(); ++j) {
      const int64_t index = indices.constant->Data<int64_t>()[j];
      if (index < 0 || index >= unpooledCount) {
        PrepareContext::Refuse("index " + std::to_string(index) + " is outside an unpooled " +
                               "tensor of " + std::to_string(unpooledCount) + " elements");
      }
    }
  }
  const int64_t outputCount = ElementCount(shape);
  if (outputCount == 0) {
    context.SetOutputConstant(0, Tensor(x.type, shape));
    return nullptr;
  }
  // Each index is taken apart into coordinates where the two shapes differ.
  context.AddWork(outputCount + ElementCount(x.shape) * static_cast<int64_t>(x.shape.size()));
  context.SetOutput(0, x.type, shape);
  return std::make_unique<MaxUnpoolStep>(ElementCount(x.shape), std::move(unpooled),
                                         std::move(shape));
}

}  // namespace ns_qim::runtime::indexing
