// ScatterElements and ScatterND: a copy of the data in which the positions that an index tensor
// names take the updates, or are combined with them by a reduction.
//
// Updates are applied in the row-major order of the indices, so where several name one position
// without a reduction the last of them wins. An index outside its axis at run time skips its
// update; the element keeps the data's value.
#include <array>
#include <cstring>
#include <string>
#include <type_traits>

#include "runtime/limits.h"
#include "runtime/operators/indexing.h"
#include "runtime/operators/structural.h"
#include "runtime/shapes.h"

namespace ns_qim::runtime::indexing {
namespace {

// Combines `count` updates into the elements at `to`.
using Combine = void (*)(std::byte* to, const std::byte* from, int64_t count);

// NONE never becomes a Combine, since ChooseCombine answers it with null. Reduce is therefore
// instantiated only for the other four, and its arithmetic can take whatever is not ADD as MUL.
enum class Reduction : uint8_t { NONE, ADD, MUL, MAX, MIN };

// Integers wrap at their width: the arithmetic runs on 64 unsigned bits and keeps the low ones.
template <class T, Reduction kReduction>
T Reduce(T current, T update) {
  // A comparison with NaN is false, so a float element keeps its current value whichever side is
  // NaN. Equal values keep the current one too.
  if constexpr (kReduction == Reduction::MAX) return update > current ? update : current;
  if constexpr (kReduction == Reduction::MIN) return update < current ? update : current;
  if constexpr (std::is_floating_point_v<T>) {
    return kReduction == Reduction::ADD ? current + update : current * update;
  } else {
    // Signed types widen through int64_t, which extends their sign.
    using Wide = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
    // Unsigned arithmetic is used because signed overflow would be undefined. For int8_t, 100 +
    // 100 gives 200, whose low 8 bits read back as -56.
    const auto a = static_cast<uint64_t>(Wide{current});
    const auto b = static_cast<uint64_t>(Wide{update});
    return static_cast<T>(kReduction == Reduction::ADD ? a + b : a * b);
  }
}

// Elements go through memcpy because the byte pointers promise no alignment for T. Each result is
// stored before the next update is read, so updates to one position accumulate over successive
// calls.
template <class T, Reduction kReduction>
void CombineEach(std::byte* to, const std::byte* from, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    T current;
    T update;
    std::memcpy(&current, to + i * sizeof(T), sizeof(T));
    std::memcpy(&update, from + i * sizeof(T), sizeof(T));
    current = Reduce<T, kReduction>(current, update);
    std::memcpy(to + i * sizeof(T), &current, sizeof(T));
  }
}

Reduction ReadReduction(const PrepareContext& context) {
  // Before opset 16 the attribute is not even read, so a model that carries one still gets plain
  // assignment.
  if (context.Opset() < 16) return Reduction::NONE;
  const std::string name = context.String("reduction", "none");
  if (name == "none") return Reduction::NONE;
  if (name == "add") return Reduction::ADD;
  if (name == "mul") return Reduction::MUL;
  // At opset 16 or 17 these two names fall through to the refusal, which must not return, as no
  // value follows it.
  if (context.Opset() >= 18 && name == "max") return Reduction::MAX;
  if (context.Opset() >= 18 && name == "min") return Reduction::MIN;
  PrepareContext::Refuse("reduction '" + name + "' is not supported at opset " +
                         std::to_string(context.Opset()));
}

// Null for a plain assignment, which the steps do as a copy of bytes.
Combine ChooseCombine(Reduction reduction, DataType type) {
  if (reduction == Reduction::NONE) return nullptr;
  // Tested after NONE, so boolean data can still be scattered by assignment.
  if (type == DataType::BOOL) PrepareContext::Refuse("a reduction of booleans is not supported");
  return WithElementType(type, [&]<class T>(T*) -> Combine {
    switch (reduction) {
      case Reduction::ADD:
        return CombineEach<T, Reduction::ADD>;
      case Reduction::MUL:
        return CombineEach<T, Reduction::MUL>;
      case Reduction::MAX:
        return CombineEach<T, Reduction::MAX>;
      case Reduction::MIN:
      // NONE has already returned above and is listed only to complete the switch.
      case Reduction::NONE:
        break;
    }
    return CombineEach<T, Reduction::MIN>;
  });
}

// A non-null `combine` carries its element type itself and ignores `size`, so both must come from
// the same data type. A count of 0 changes nothing on either path.
void Apply(Combine combine, std::byte* to, const std::byte* from, int64_t count, size_t size) {
  if (combine) {
    combine(to, from, count);
  } else if (count == 1) {
    CopyElement(to, from, size);
  } else if (count != 0) {
    std::memcpy(to, from, static_cast<size_t>(count) * size);
  }
}

// Walks the index tensor element by element, pairing index k with update k. The place in the
// output is the position of k with its coordinate on the axis replaced by the index.
class ScatterElementsStep final : public Step {
 public:
  ScatterElementsStep(Shape indexShape, Shape dataStrides, size_t axis, size_t elementSize,
                      DataType indexType, Combine combine)
      : indexShape_(std::move(indexShape)),
        dataStrides_(std::move(dataStrides)),
        axis_(axis),
        elementSize_(elementSize),
        indexType_(indexType),
        combine_(combine) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    auto* output = outputs[0].Data<std::byte>();
    // The copy must come first: positions that no index names keep the data, and a reduction
    // starts from the data's value.
    std::memcpy(output, inputs[0].data, static_cast<size_t>(outputs[0].Count()) * elementSize_);
    const void* indices = inputs[1].data;
    const auto* update = inputs[2].Data<const std::byte>();
    const int64_t count = ElementCount(indexShape_);
    const size_t rank = indexShape_.size();
    const int64_t extent = inputs[0].shape[axis_];
    std::array<int64_t, kMaxRank> position{};
    int64_t base = 0;  // Of the output's element at this position with the axis left at 0.
    // `update` advances even when an index is skipped, which keeps it paired with k.
    for (int64_t k = 0; k < count; ++k, update += elementSize_) {
      const int64_t index = WrapIndex(ReadIndex(indices, indexType_, k), extent);
      if (index >= 0) {
        // For data of shape [3, 4] and axis 0 the strides are 4 and 1. At position (0, 2) the base
        // is 2, and index 2 gives element 2 + 2 * 4 = 10, which is row 2, column 2.
        Apply(combine_, output + (base + index * dataStrides_[axis_]) * elementSize_, update, 1,
              elementSize_);
      }
      // The position runs over the shape of the indices while the base moves by the strides of the
      // data, so indices smaller than the data still land in the right rows and columns. It must
      // also step after a skipped index.
      StepOffAxis(std::span(position).first(rank), indexShape_, dataStrides_, axis_, base);
    }
  }

 private:
  Shape indexShape_;
  Shape dataStrides_;  // In elements.
  size_t axis_;
  size_t elementSize_;
  DataType indexType_;
  // Null for plain assignment.
  Combine combine_;
};

// Each tuple of indices names a position on the leading axes of the data, and the contiguous slice
// below that position takes `slice_` updates at once.
class ScatterNDStep final : public Step {
 public:
  ScatterNDStep(Shape extents, Shape strides, int64_t tuples, int64_t slice, size_t elementSize,
                DataType indexType, Combine combine)
      : extents_(std::move(extents)),
        strides_(std::move(strides)),
        tuples_(tuples),
        slice_(slice),
        elementSize_(elementSize),
        indexType_(indexType),
        combine_(combine) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    auto* output = outputs[0].Data<std::byte>();
    std::memcpy(output, inputs[0].data, static_cast<size_t>(outputs[0].Count()) * elementSize_);
    const void* indices = inputs[1].data;
    const auto* update = inputs[2].Data<const std::byte>();
    const auto length = static_cast<int64_t>(extents_.size());
    const auto sliceBytes = static_cast<int64_t>(static_cast<size_t>(slice_) * elementSize_);
    for (int64_t t = 0; t < tuples_; ++t, update += sliceBytes) {
      int64_t offset = 0;
      // One index outside its axis sets the offset to -1, which ends the loop and skips the whole
      // slice of that tuple.
      for (int64_t j = 0; j < length && offset >= 0; ++j) {
        const int64_t index =
            WrapIndex(ReadIndex(indices, indexType_, t * length + j), extents_[j]);
        // For data of shape [2, 3, 4] and tuples of 2 the strides are 12 and 4. The tuple (1, 2)
        // gives 12 + 8 = 20, and its slice is elements 20 to 23.
        offset = index < 0 ? -1 : offset + index * strides_[j];
      }
      if (offset >= 0) {
        Apply(combine_, output + offset * static_cast<int64_t>(elementSize_), update, slice_,
              elementSize_);
      }
    }
  }

 private:
  Shape extents_;  // Of the axes that a tuple indexes.
  Shape strides_;  // Of the same axes, in elements.
  int64_t tuples_;
  int64_t slice_;  // Elements that one tuple updates.
  size_t elementSize_;
  DataType indexType_;
  Combine combine_;
};

// The steps read updates with the element size of the data and take their number from the indices,
// so neither the type nor the shape may differ.
void CheckUpdates(const ValueInfo& data, const ValueInfo& updates, const Shape& expected) {
  if (updates.type != data.type) PrepareContext::Refuse("the updates differ in type from the data");
  if (updates.shape != expected) {
    PrepareContext::Refuse("updates of shape " + ShapeText(updates.shape) + " where " +
                           ShapeText(expected) + " is needed");
  }
}

}  // namespace

std::unique_ptr<Step> PrepareScatterElements(PrepareContext& context) {
  const ValueInfo& data = context.Input(0);
  const ValueInfo& indices = context.Input(1);
  const ValueInfo& updates = context.Input(2);
  RequireIndexType(indices, "the indices");
  const auto rank = static_cast<int64_t>(data.shape.size());
  if (rank == 0) PrepareContext::Refuse("the data is a scalar");
  // Run uses one position for both the index shape and the data strides, which needs equal ranks.
  if (indices.shape.size() != data.shape.size()) {
    PrepareContext::Refuse("indices of shape " + ShapeText(indices.shape) +
                           " do not have the rank of data of shape " + ShapeText(data.shape));
  }
  CheckUpdates(data, updates, indices.shape);
  const auto axis =
      static_cast<size_t>(PrepareContext::NormalizeAxis(context.Int("axis", 0), rank));
  for (size_t d = 0; d < data.shape.size(); ++d) {
    // Off the axis, positions go into the offset without a check at run time, so they must fit
    // here. The axis itself may be longer: for data [3, 4] and axis 0, indices [5, 4] pass and [3,
    // 5] are refused.
    if (d != axis && indices.shape[d] > data.shape[d]) {
      PrepareContext::Refuse("indices of shape " + ShapeText(indices.shape) +
                             " reach outside data of shape " + ShapeText(data.shape));
    }
  }
  CheckConstantIndices(indices, data.shape[axis]);
  const Combine combine = ChooseCombine(ReadReduction(context), data.type);
  // Empty data leaves nothing to update, so the output is settled here and no step is returned.
  // The checks above still apply to it.
  if (ElementCount(data.shape) == 0) {
    context.SetOutputConstant(0, Tensor(data.type, data.shape));
    return nullptr;
  }
  context.AddWork(ElementCount(data.shape) + ElementCount(indices.shape));
  context.SetOutput(0, data.type, data.shape);
  return std::make_unique<ScatterElementsStep>(indices.shape, RowMajorStrides(data.shape), axis,
                                               ElementSize(data.type), indices.type, combine);
}

std::unique_ptr<Step> PrepareScatterND(PrepareContext& context) {
  const ValueInfo& data = context.Input(0);
  const ValueInfo& indices = context.Input(1);
  const ValueInfo& updates = context.Input(2);
  RequireIndexType(indices, "the indices");
  const auto rank = static_cast<int64_t>(data.shape.size());
  // Must precede the call of back(), which needs a non-empty shape.
  if (rank == 0 || indices.shape.empty()) {
    PrepareContext::Refuse("the data or the indices are scalars");
  }
  const int64_t length = indices.shape.back();
  // The lower bound also keeps the division by `length` below valid.
  if (length < 1 || length > rank) {
    PrepareContext::Refuse("index tuples of " + std::to_string(length) +
                           " do not fit data of shape " + ShapeText(data.shape));
  }
  // The updates have one slice per tuple: data [2, 3, 4] with indices [5, 2] needs updates of
  // shape [5, 4].
  Shape expected(indices.shape.begin(), indices.shape.end() - 1);
  expected.insert(expected.end(), data.shape.begin() + length, data.shape.end());
  CheckUpdates(data, updates, expected);
  const Combine combine = ChooseCombine(ReadReduction(context), data.type);
  const Shape strides = RowMajorStrides(data.shape);
  Shape extents(data.shape.begin(), data.shape.begin() + length);
  CheckConstantTuples(indices, extents);
  if (ElementCount(data.shape) == 0) {
    context.SetOutputConstant(0, Tensor(data.type, data.shape));
    return nullptr;
  }
  // Counts the updates, not the indices, since one tuple may write many elements.
  context.AddWork(ElementCount(data.shape) + ElementCount(updates.shape));
  context.SetOutput(0, data.type, data.shape);
  // Indices of shape [5, 2] hold 10 / 2 = 5 tuples. When a tuple names every axis, no axes remain
  // for the slice and it is a single element.
  return std::make_unique<ScatterNDStep>(
      std::move(extents), Shape(strides.begin(), strides.begin() + length),
      ElementCount(indices.shape) / length, ElementCount(std::span(data.shape).subspan(length)),
      ElementSize(data.type), indices.type, combine);
}

}  // namespace ns_qim::runtime::indexing
