#include "runtime/operators/indexing.h"

#include <array>
#include <string>

#include "runtime/operators/structural.h"

namespace ns_qim::runtime {
namespace indexing {

void RequireIndexType(const ValueInfo& indices, const std::string& what) {
  if (indices.type != DataType::INT64 && indices.type != DataType::INT32) {
    PrepareContext::Refuse(what + " are not 32- or 64-bit integers");
  }
}

void CheckConstantIndices(const ValueInfo& indices, int64_t extent) {
  if (!indices.constant) return;
  for (int64_t k = 0; k < indices.constant->Count(); ++k) {
    const int64_t index = ReadIndex(indices.constant->bytes.data(), indices.type, k);
    if (index < -extent || index >= extent) {
      PrepareContext::Refuse("index " + std::to_string(index) + " is outside an axis of " +
                             std::to_string(extent));
    }
  }
}

void CheckConstantTuples(const ValueInfo& indices, std::span<const int64_t> extents) {
  if (!indices.constant) return;
  const auto length = static_cast<int64_t>(extents.size());
  for (int64_t k = 0; k < indices.constant->Count(); ++k) {
    const int64_t extent = extents[k % length];
    const int64_t index = ReadIndex(indices.constant->bytes.data(), indices.type, k);
    if (index < -extent || index >= extent) {
      PrepareContext::Refuse("index " + std::to_string(index) + " is outside an axis of " +
                             std::to_string(extent));
    }
  }
}

std::unique_ptr<Step> PrepareSize(PrepareContext& context) {
  Tensor count(DataType::INT64, {});
  *count.Data<int64_t>() = ElementCount(context.Input(0).shape);
  context.SetOutputConstant(0, std::move(count));
  return nullptr;
}

namespace {

// The element type's number in the graph format, for each type the runtime holds.
int64_t TypeCode(DataType type) {
  switch (type) {
    case DataType::FLOAT:
      return 1;
    case DataType::UINT8:
      return 2;
    case DataType::INT8:
      return 3;
    case DataType::UINT16:
      return 4;
    case DataType::INT16:
      return 5;
    case DataType::INT32:
      return 6;
    case DataType::INT64:
      return 7;
    case DataType::BOOL:
      return 9;
    case DataType::UINT32:
      return 12;
    case DataType::UINT64:
      return 13;
  }
  return 7;
}

// CastLike is Cast with its target taken from the type of its second operand: this view of the
// node shows Cast only the first operand and an attribute `to` of that type.
class CastLikeContext final : public PrepareContext {
 public:
  CastLikeContext(PrepareContext& node, int64_t code) : node_(node) {
    to_.kind = Attribute::Kind::INT;
    to_.i = code;
  }
  std::string_view OpType() const override { return node_.OpType(); }
  int Opset() const override { return node_.Opset(); }
  const Attribute* FindAttribute(std::string_view name) const override {
    return name == "to" ? &to_ : node_.FindAttribute(name);
  }
  size_t InputCount() const override { return 1; }
  bool HasInput(size_t index) const override { return index == 0 && node_.HasInput(0); }
  const ValueInfo& Input(size_t index) const override { return node_.Input(index); }
  size_t OutputCount() const override { return node_.OutputCount(); }
  Shape DeclaredShape(size_t index) const override { return node_.DeclaredShape(index); }
  void SetOutput(size_t index, DataType type, Shape shape) override {
    node_.SetOutput(index, type, std::move(shape));
  }
  void SetOutputConstant(size_t index, Tensor value) override {
    node_.SetOutputConstant(index, std::move(value));
  }
  void SetOutputAlias(size_t index, size_t input, Shape shape) override {
    node_.SetOutputAlias(index, input, std::move(shape));
  }
  void RequestScratch(size_t bytes) override { node_.RequestScratch(bytes); }
  void AddWork(int64_t operations) override { node_.AddWork(operations); }
  void HoldBytes(int64_t bytes) override { node_.HoldBytes(bytes); }
  int64_t BytesLeft() const override { return node_.BytesLeft(); }
  void SetLayoutFree() override { node_.SetLayoutFree(); }
  void SetInputLayout(size_t index, Layout layout) override { node_.SetInputLayout(index, layout); }
  void SetOutputLayout(size_t index, Layout layout) override {
    node_.SetOutputLayout(index, layout);
  }

 private:
  PrepareContext& node_;
  Attribute to_;
};

}  // namespace

// The import turns a CastLike whose target type the file declares into a Cast. What reaches here
// has a target known only as held, and every floating type is held as FLOAT: a float target might
// be half or double precision, so it is refused rather than guessed. `saturate` only concerns
// 8-bit floats, which the runtime does not hold.
std::unique_ptr<Step> PrepareCastLike(PrepareContext& context) {
  if (context.Input(1).type == DataType::FLOAT) {
    PrepareContext::Refuse(
        "the floating type of operand 1, whose precision is the target, is not "
        "declared in the file");
  }
  CastLikeContext cast(context, TypeCode(context.Input(1).type));
  return structural::PrepareCast(cast);
}

}  // namespace indexing

namespace {

using namespace indexing;

// One row per operator, from its first version; the differences of later versions are handled
// in the prepare functions by Opset().
constexpr std::array kIndexingOperators = {
    OperatorEntry{"CastLike", PrepareCastLike, 15, 21},
    OperatorEntry{"Det", PrepareDet, 11, 21},
    OperatorEntry{"Einsum", PrepareEinsum, 12, 21},
    OperatorEntry{"EyeLike", PrepareEyeLike, 9, 21},
    OperatorEntry{"GatherElements", PrepareGatherElements, 11, 21},
    OperatorEntry{"GatherND", PrepareGatherND, 11, 21},
    OperatorEntry{"Hardmax", PrepareHardmax, 1, 21},
    OperatorEntry{"MaxUnpool", PrepareMaxUnpool, 9, 21},
    OperatorEntry{"OneHot", PrepareOneHot, 9, 21},
    OperatorEntry{"ReverseSequence", PrepareReverseSequence, 10, 21},
    // Scatter is ScatterElements under its name before opset 11.
    OperatorEntry{"Scatter", PrepareScatterElements, 9, 10},
    OperatorEntry{"ScatterElements", PrepareScatterElements, 11, 21},
    OperatorEntry{"ScatterND", PrepareScatterND, 11, 21},
    OperatorEntry{"Size", PrepareSize, 1, 21},
    OperatorEntry{"TopK", PrepareTopK, 1, 21},
    OperatorEntry{"Trilu", PrepareTrilu, 14, 21},
};

}  // namespace

std::span<const OperatorEntry> IndexingOperators() { return kIndexingOperators; }

}  // namespace ns_qim::runtime
