// GatherElements and GatherND: outputs whose elements are read from positions that an index
// tensor names. An index outside its axis at run time gives a zero element or slice.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "runtime/limits.h"
#include "runtime/operators/indexing.h"
#include "runtime/operators/structural.h"
#include "runtime/shapes.h"

namespace ns_qim::runtime::indexing {
namespace {

// Walks the positions of the indices in row-major order and keeps the offset of the data's element
// at that position with the gathered axis left at 0; the index adds its own term.
class GatherElementsStep final : public Step {
 public:
  GatherElementsStep(Shape indexShape, Shape dataStrides, size_t axis, int64_t extent,
                     size_t elementSize, DataType indexType)
      : indexShape_(std::move(indexShape)),
        dataStrides_(std::move(dataStrides)),
        axis_(axis),
        extent_(extent),
        elementSize_(elementSize),
        indexType_(indexType) {}

  // Reads one element for each position of the indices. With data of shape [2, 3], axis 1 and
  // indices of shape [2, 2], k = 2 is position (1, 0), so base is 3; an index of -1 wraps to 2 and
  // element 3 + 2 * 1 = 5 is copied.
  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const auto* data = inputs[0].Data<const std::byte>();
    const void* indices = inputs[1].data;
    auto* output = outputs[0].Data<std::byte>();
    const int64_t count = ElementCount(indexShape_);
    const size_t rank = indexShape_.size();
    // Only the first rank entries are used; the fixed array spares Run an allocation.
    std::array<int64_t, kMaxRank> position{};
    int64_t base = 0;
    for (int64_t k = 0; k < count; ++k, output += elementSize_) {
      // WrapIndex has already counted negative indices from the end, so a negative result here can
      // only mean outside the axis. With an extent of 0 that is the result for every index, and
      // the data is never read.
      const int64_t index = WrapIndex(ReadIndex(indices, indexType_, k), extent_);
      if (index < 0) {
        std::memset(output, 0, elementSize_);
      } else {
        CopyElement(output, data + (base + index * dataStrides_[axis_]) * elementSize_,
                    elementSize_);
      }
      // Runs after zeroed elements too: base has to follow the position of k, whatever the index
      // was.
      StepOffAxis(std::span(position).first(rank), indexShape_, dataStrides_, axis_, base);
    }
  }

 private:
  // Also the shape of the output, which has one element per index.
  Shape indexShape_;
  Shape dataStrides_;  // In elements.
  size_t axis_;
  int64_t extent_;
  size_t elementSize_;
  DataType indexType_;
};

// Each index tuple names a slice of `slice` elements within its batch's block of the data.
class GatherNDStep final : public Step {
 public:
  // Filled in by PrepareGatherND, which guarantees at least one extent and as many strides as
  // extents.
  struct Plan {
    int64_t batches;
    int64_t tuplesPerBatch;
    int64_t blockElements;  // Of the data, per batch.
    int64_t sliceElements;
    Shape extents;  // Of the axes that a tuple indexes.
    Shape strides;  // Of the same axes, in elements.
    size_t elementSize;
    DataType indexType;
  };
  explicit GatherNDStep(Plan plan) : plan_(std::move(plan)) {}

  // k runs through the index tensor across all tuples and batches, while output moves on by one
  // slice per tuple. The offset is counted in elements from the start of the batch's block, not of
  // the whole data.
  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const auto* data = inputs[0].Data<const std::byte>();
    const void* indices = inputs[1].data;
    auto* output = outputs[0].Data<std::byte>();
    const auto length = static_cast<int64_t>(plan_.extents.size());
    const size_t sliceBytes = static_cast<size_t>(plan_.sliceElements) * plan_.elementSize;
    int64_t k = 0;
    for (int64_t b = 0; b < plan_.batches; ++b) {
      const std::byte* block =
          data + b * plan_.blockElements * static_cast<int64_t>(plan_.elementSize);
      for (int64_t t = 0; t < plan_.tuplesPerBatch; ++t, output += sliceBytes) {
        int64_t offset = 0;
        // The first index outside its axis ends the loop, since an offset of -1 marks the whole
        // tuple as outside.
        for (int64_t j = 0; j < length && offset >= 0; ++j, ++k) {
          const int64_t index = WrapIndex(ReadIndex(indices, plan_.indexType, k), plan_.extents[j]);
          offset = index < 0 ? -1 : offset + index * plan_.strides[j];
        }
        if (offset < 0) {
          // With tuples of 3, the tuple b = 0, t = 1 covers k = 3 to 5. If its first index is
          // outside, the loop leaves k at 4, and this moves it to (0 + 1 + 1) * 3 = 6, where the
          // next tuple starts.
          k = (b * plan_.tuplesPerBatch + t + 1) * length;  // Past the rest of the tuple.
          std::memset(output, 0, sliceBytes);
        } else if (sliceBytes != 0) {
          std::memcpy(output, block + offset * static_cast<int64_t>(plan_.elementSize), sliceBytes);
        }
      }
    }
  }

 private:
  Plan plan_;
};

}  // namespace

std::unique_ptr<Step> PrepareGatherElements(PrepareContext& context) {
  const ValueInfo& data = context.Input(0);
  const ValueInfo& indices = context.Input(1);
  RequireIndexType(indices, "the indices");
  const auto rank = static_cast<int64_t>(data.shape.size());
  if (rank == 0) PrepareContext::Refuse("the data is a scalar");
  if (indices.shape.size() != data.shape.size()) {
    PrepareContext::Refuse("indices of shape " + ShapeText(indices.shape) +
                           " do not have the rank of data of shape " + ShapeText(data.shape));
  }
  const auto axis =
      static_cast<size_t>(PrepareContext::NormalizeAxis(context.Int("axis", 0), rank));
  // The gathered axis is exempt: the indices may be longer or shorter than the data there, because
  // only their values select along it. On the other axes the position itself is the data's
  // coordinate, so a longer extent would read past the data.
  for (size_t d = 0; d < data.shape.size(); ++d) {
    if (d != axis && indices.shape[d] > data.shape[d]) {
      PrepareContext::Refuse("indices of shape " + ShapeText(indices.shape) +
                             " reach outside data of shape " + ShapeText(data.shape));
    }
  }
  const int64_t extent = data.shape[axis];
  CheckConstantIndices(indices, extent);
  // An empty result is already known at load, so it becomes a constant and no step is made.
  if (ElementCount(indices.shape) == 0) {
    context.SetOutputConstant(0, Tensor(data.type, indices.shape));
    return nullptr;
  }
  context.AddWork(ElementCount(indices.shape));
  context.SetOutput(0, data.type, indices.shape);
  return std::make_unique<GatherElementsStep>(indices.shape, RowMajorStrides(data.shape), axis,
                                              extent, ElementSize(data.type), indices.type);
}

std::unique_ptr<Step> PrepareGatherND(PrepareContext& context) {
  const ValueInfo& data = context.Input(0);
  const ValueInfo& indices = context.Input(1);
  RequireIndexType(indices, "the indices");
  const auto rank = static_cast<int64_t>(data.shape.size());
  const auto indexRank = static_cast<int64_t>(indices.shape.size());
  // Before opset 12 the attribute is not read and there are no batch axes.
  const int64_t batchDims = context.Opset() >= 12 ? context.Int("batch_dims", 0) : 0;
  if (rank == 0 || indexRank == 0) PrepareContext::Refuse("the data or the indices are scalars");
  // Staying below both ranks leaves the indices their tuple axis and the data at least one axis to
  // index.
  if (batchDims < 0 || batchDims >= std::min(rank, indexRank)) {
    PrepareContext::Refuse("batch_dims " + std::to_string(batchDims) +
                           " is not below the ranks of the data and the indices");
  }
  const auto batch = static_cast<size_t>(batchDims);
  for (size_t d = 0; d < batch; ++d) {
    if (indices.shape[d] != data.shape[d]) {
      PrepareContext::Refuse("the batch axes of indices " + ShapeText(indices.shape) +
                             " and data " + ShapeText(data.shape) + " differ");
    }
  }
  const int64_t length = indices.shape.back();
  // A length of at least 1 also keeps the division for tuplesPerBatch below and the remainder in
  // CheckConstantTuples from dividing by zero.
  if (length < 1 || length > rank - batchDims) {
    PrepareContext::Refuse("index tuples of " + std::to_string(length) +
                           " do not fit data of shape " + ShapeText(data.shape) + " after " +
                           std::to_string(batchDims) + " batch axes");
  }
  const auto first = static_cast<ptrdiff_t>(batch);
  const auto last = first + static_cast<ptrdiff_t>(length);
  const Shape dataStrides = RowMajorStrides(data.shape);
  GatherNDStep::Plan plan{};
  // For data of shape [2, 3, 4], indices of shape [2, 5, 1] and batch_dims 1, this gives 2
  // batches, blocks of 12 elements, slices of 4 and 5 tuples per batch, with extents [3] and
  // strides [4].
  plan.batches = ElementCount(std::span(data.shape).first(batch));
  plan.blockElements = ElementCount(std::span(data.shape).subspan(batch));
  plan.sliceElements = ElementCount(std::span(data.shape).subspan(batch + length));
  plan.tuplesPerBatch = ElementCount(std::span(indices.shape).subspan(batch)) / length;
  plan.extents.assign(data.shape.begin() + first, data.shape.begin() + last);
  // Strides of the whole data also hold inside a block, as they depend only on the axes that
  // follow.
  plan.strides.assign(dataStrides.begin() + first, dataStrides.begin() + last);
  plan.elementSize = ElementSize(data.type);
  plan.indexType = indices.type;
  // Comes before the test for an empty output, so a bad constant index refuses the node even where
  // the slices have no elements.
  CheckConstantTuples(indices, plan.extents);
  // The tuple axis gives way to the data's axes after the indexed ones: [2, 5, 1] and [2, 3, 4]
  // with one batch axis give [2, 5, 4].
  Shape outShape(indices.shape.begin(), indices.shape.end() - 1);
  outShape.insert(outShape.end(), data.shape.begin() + last, data.shape.end());
  if (ElementCount(outShape) == 0) {
    context.SetOutputConstant(0, Tensor(data.type, outShape));
    return nullptr;
  }
  // Has to come before SetOutput, which is handed outShape by move.
  context.AddWork(ElementCount(outShape) + ElementCount(indices.shape));
  context.SetOutput(0, data.type, std::move(outShape));
  return std::make_unique<GatherNDStep>(std::move(plan));
}

}  // namespace ns_qim::runtime::indexing
