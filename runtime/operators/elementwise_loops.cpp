/*
 * Turns the shapes of broadcast or reduced operands into loop nests of few dimensions, and checks
 * shapes while a step is prepared. DeclareBroadcast combines the input shapes, checks the rank and
 * declares the output; BroadcastNest and ReductionNest then lay out one row of strides per
 * operand, which Merge condenses. Operand 0 is the tensor the nest covers in full: the output of a
 * broadcast, the input of a reduction. The stride arrays have a fixed size, so the rank must be
 * checked before a nest is built.
 */
#include "runtime/operators/elementwise_loops.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "runtime/operator.h"
#include "runtime/work_prices.h"

namespace ns_qim::runtime {
namespace {

// Drops the dimensions of extent one and merges each dimension into the next one wherever every
// operand steps across the boundary as if it were not there.
LoopNest Merge(int rank, const int64_t* extent, const int64_t (*stride)[kMaxLoopRank],
               int operands) {
  LoopNest nest;
  nest.operands = operands;
  int count = 0;
  for (int d = rank - 1; d >= 0; --d) {
    if (extent[d] == 1) continue;
    bool merges = count > 0;
    for (int k = 0; k < operands && merges; ++k) {
      // The outermost dimension kept so far sits at this index. Shape (2, 3) has strides 3 and 1,
      // and 3 == 1 * 3 lets the two become one of extent 6. An operand of shape (3) beside it has
      // strides 0 and 1, and 0 != 3 keeps them apart for every operand.
      const int last = kMaxLoopRank - count;
      merges = stride[k][d] == nest.stride[k][last] * nest.extent[last];
    }
    if (merges) {
      nest.extent[kMaxLoopRank - count] *= extent[d];
      continue;
    }
    ++count;
    nest.extent[kMaxLoopRank - count] = extent[d];
    for (int k = 0; k < operands; ++k) nest.stride[k][kMaxLoopRank - count] = stride[k][d];
  }
  // Built from the back of the arrays; move the dimensions to the front.
  if (count == 0) {
    // A scalar, or a shape of ones only, still needs one pass, and SteppingOf reads the stride at
    // rank - 1, so the rank is never zero.
    nest.rank = 1;
    nest.extent[0] = 1;
    for (int k = 0; k < operands; ++k) nest.stride[k][0] = 0;
    return nest;
  }
  nest.rank = count;
  std::copy_n(nest.extent + kMaxLoopRank - count, count, nest.extent);
  for (int k = 0; k < operands; ++k) {
    std::copy_n(nest.stride[k] + kMaxLoopRank - count, count, nest.stride[k]);
  }
  return nest;
}

// Row-major strides of `shape`, zero along its dimensions of extent one.
void Strides(std::span<const int64_t> shape, int64_t* stride) {
  int64_t step = 1;
  for (size_t d = shape.size(); d-- > 0;) {
    // Shape (2, 1, 3) gets strides 3, 0, 1. The zero makes an operand repeat its one element when
    // the nest runs further along that dimension.
    stride[d] = shape[d] == 1 ? 0 : step;
    step *= shape[d];
  }
}

}  // namespace

// Compares an operand's strides with those of operand 0. For an output of (4, 3), an operand of
// (4, 3) is FULL, one of (3) is ROW with strides 0 and 1, and one of (4, 1) is MIXED with 1 and 0.
// FULL is tested first, so where operand 0 has only zero strides a scalar counts as FULL.
Stepping SteppingOf(const LoopNest& nest, int operand) {
  const int64_t* stride = nest.stride[operand];
  const int inner = nest.rank - 1;
  bool full = true;
  bool scalar = true;
  bool row = stride[inner] == 1;
  for (int d = 0; d < nest.rank; ++d) {
    full = full && stride[d] == nest.stride[0][d];
    scalar = scalar && stride[d] == 0;
    row = row && (d == inner || stride[d] == 0);
  }
  return full ? Stepping::FULL : scalar ? Stepping::SCALAR : row ? Stepping::ROW : Stepping::MIXED;
}

LoopNest BroadcastNest(std::span<const int64_t> output,
                       std::initializer_list<std::span<const int64_t>> inputs) {
  const int rank = static_cast<int>(output.size());
  int64_t stride[kMaxLoopOperands][kMaxLoopRank] = {};
  Strides(output, stride[0]);
  int k = 1;
  for (const std::span<const int64_t> input : inputs) {
    // Shapes align at their last dimension: an input of shape (3) under an output of rank 3 writes
    // only index 2. The leading strides keep their initial zero, which repeats the input there. An
    // input must not have a higher rank than the output.
    Strides(input, stride[k] + (rank - static_cast<int>(input.size())));
    ++k;
  }
  return Merge(rank, output.data(), stride, k);
}

LoopNest ReductionNest(std::span<const int64_t> shape, std::span<const bool> reduced) {
  const int rank = static_cast<int>(shape.size());
  int64_t stride[kMaxLoopOperands][kMaxLoopRank] = {};
  Strides(shape, stride[0]);
  int64_t step = 1;
  for (int d = rank - 1; d >= 0; --d) {
    // A reduced dimension keeps stride 0, so the elements along it meet in one output element.
    // Reducing the middle of (2, 3, 4) gives output strides 4, 0, 1, those of a packed (2, 4)
    // result.
    if (reduced[d] || shape[d] == 1) continue;
    stride[1][d] = step;
    step *= shape[d];
  }
  return Merge(rank, shape.data(), stride, 2);
}

// Dimensions before first go to outer, those from first up to but not including last to extent,
// the rest to inner. For (2, 3, 4, 5) with first 1 and last 3 the factors are 2, 12 and 5.
AxisSplit SplitShape(std::span<const int64_t> shape, size_t first, size_t last) {
  AxisSplit split;
  for (size_t d = 0; d < shape.size(); ++d) {
    (d < first ? split.outer : d < last ? split.extent : split.inner) *= shape[d];
  }
  return split;
}

bool BroadcastShapes(std::span<const Shape> shapes, Shape& result) {
  size_t rank = 0;
  for (const Shape& shape : shapes) rank = std::max(rank, shape.size());
  result.assign(rank, 1);
  for (const Shape& shape : shapes) {
    const size_t lead = rank - shape.size();
    for (size_t d = 0; d < shape.size(); ++d) {
      int64_t& extent = result[lead + d];
      if (shape[d] == extent || shape[d] == 1) continue;
      // Only an extent of one gives way, and it does so to zero as well: 1 and 0 give 0, while 0
      // and 3 fail. After a failure the result is left partly combined.
      if (extent != 1) return false;
      extent = shape[d];
    }
  }
  return true;
}

// One-way, unlike BroadcastShapes: (3) broadcasts to (2, 3), but (3) does not broadcast to (1),
// since the target may not grow.
bool BroadcastsTo(std::span<const int64_t> from, std::span<const int64_t> to) {
  if (from.size() > to.size()) return false;
  const size_t lead = to.size() - from.size();
  for (size_t d = 0; d < from.size(); ++d) {
    if (from[d] != 1 && from[d] != to[lead + d]) return false;
  }
  return true;
}

void DeclareBroadcast(PrepareContext& context, DataType outputType) {
  std::vector<Shape> shapes;
  for (size_t k = 0; k < context.InputCount(); ++k) {
    if (context.HasInput(k)) shapes.push_back(context.Input(k).shape);
  }
  Shape output;
  if (!BroadcastShapes(shapes, output)) {
    std::string text;
    for (const Shape& shape : shapes) text += (text.empty() ? "" : " and ") + ShapeText(shape);
    PrepareContext::Refuse("operands of shapes " + text + " do not broadcast");
  }
  CheckLoopRank(output);
  // The element count is taken before the shape is moved into the output below.
  context.AddWork(ElementWork(context.OpType(), ElementCount(output)));
  context.SetOutput(0, outputType, std::move(output));
  context.SetLayoutFree();
}

void CheckLoopRank(std::span<const int64_t> shape) {
  if (shape.size() > static_cast<size_t>(kMaxLoopRank)) {
    PrepareContext::Refuse("tensors of rank " + std::to_string(shape.size()) +
                           " are not supported; the highest rank is " +
                           std::to_string(kMaxLoopRank));
  }
}

std::string ShapeText(std::span<const int64_t> shape) {
  std::string text = "(";
  for (size_t d = 0; d < shape.size(); ++d) {
    if (d > 0) text += ", ";
    text += std::to_string(shape[d]);
  }
  return text + ")";
}

const char* TypeName(DataType type) {
  switch (type) {
    case DataType::FLOAT:
      return "FLOAT";
    case DataType::INT64:
      return "INT64";
    case DataType::BOOL:
      return "BOOL";
    case DataType::INT8:
      return "INT8";
    case DataType::UINT8:
      return "UINT8";
    case DataType::INT16:
      return "INT16";
    case DataType::UINT16:
      return "UINT16";
    case DataType::INT32:
      return "INT32";
    case DataType::UINT32:
      return "UINT32";
    case DataType::UINT64:
      return "UINT64";
  }
  // With no default case above, a compiler that checks enum switches can point out a type that was
  // left out.
  return "an unknown type";
}

}  // namespace ns_qim::runtime
