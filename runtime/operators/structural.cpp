/*
 * Holds the shape checks and helpers that the structural prepare functions share, and the table
 * through which those functions are reached. The checks run while a model is prepared and report
 * by refusing, so a prepare function that gets past them can multiply extents and allocate.
 * StructuralOperators() joins the table here with those of the operator families that keep their
 * own, and hands out one view of the result.
 */
#include "runtime/operators/structural.h"

#include <array>
#include <string>
#include <vector>

#include "runtime/limits.h"

namespace ns_qim::runtime {
namespace structural {

void CheckShape(std::span<const int64_t> shape, const std::string& what) {
  // Negative extents go first, since the bound below divides by each extent and assumes that it is
  // positive.
  for (const int64_t extent : shape) {
    if (extent < 0) PrepareContext::Refuse(what + " " + ShapeText(shape) + " has a negative size");
  }
  // An empty shape is bounded too, since its strides multiply the extents other than 0.
  int64_t count = 1;
  for (const int64_t extent : shape) {
    if (extent == 0) continue;
    // Dividing keeps the test itself from overflowing. Extents 2^20 and 2^20 pass, as 2^20 equals
    // 2^40 / 2^20; a further extent of 2 is refused, as 2^40 exceeds 2^39. [0, 2^41] is refused
    // too, though it holds nothing.
    if (count > kMaxElements / extent) {
      PrepareContext::Refuse(what + " " + ShapeText(shape) + " is too large");
    }
    count *= extent;
  }
}

void CheckConstantSize(std::span<const int64_t> shape, DataType type, const std::string& what) {
  // Compared in whole elements, so that the size in bytes is never multiplied out.
  if (ElementCount(shape) > kMaxTensorBytes / static_cast<int64_t>(ElementSize(type))) {
    PrepareContext::Refuse(what + " " + ShapeText(shape) + " would hold more than " +
                           std::to_string(kMaxTensorBytes >> 20) + " MiB");
  }
}

std::string ShapeText(std::span<const int64_t> shape) {
  std::string text = "[";
  for (size_t d = 0; d < shape.size(); ++d) {
    text += (d ? ", " : "") + std::to_string(shape[d]);
  }
  return text + "]";
}

std::vector<int64_t> IntsOfAttributeOrInput(const PrepareContext& context, int inputOpset,
                                            const std::string& name, size_t index,
                                            std::vector<int64_t> fallback) {
  // With `inputOpset` 13, opset 12 reads the attribute alone and opset 13 the input alone; the
  // other form is ignored.
  if (context.Opset() < inputOpset) return context.Ints(name, std::move(fallback));
  // The count is tested first, so HasInput is asked only about an index within it.
  if (index >= context.InputCount() || !context.HasInput(index)) return fallback;
  return context.ConstantInts(index);
}

}  // namespace structural

namespace {

using namespace structural;

// The first opset is the earliest version of each operator whose attributes and inputs the
// prepare function reads; later changes are handled there by Opset().
constexpr std::array kStructuralOperators = {
    OperatorEntry{"Cast", PrepareCast, 6},
    OperatorEntry{"ChannelShuffle", PrepareChannelShuffle, kRuleOpset, kRuleOpset},
    OperatorEntry{"Concat", PrepareConcat, 4},
    OperatorEntry{"Constant", PrepareConstant, 1},
    OperatorEntry{"ConstantOfShape", PrepareConstantOfShape, 9},
    OperatorEntry{"DepthToSpace", PrepareDepthToSpace, 1},
    OperatorEntry{"Dropout", PrepareDropout, 7},
    OperatorEntry{"Expand", PrepareExpand, 8},
    OperatorEntry{"Flatten", PrepareFlatten, 1},
    OperatorEntry{"Gather", PrepareGather, 1},
    OperatorEntry{"Identity", PrepareIdentity, 1},
    OperatorEntry{"Pad", PreparePad, 2},
    OperatorEntry{"Range", PrepareRange, 11},
    OperatorEntry{"Reshape", PrepareReshape, 5},
    OperatorEntry{"Shape", PrepareShape, 1},
    OperatorEntry{"Slice", PrepareSlice, 1},
    OperatorEntry{"SpaceToDepth", PrepareSpaceToDepth, 1},
    OperatorEntry{"Split", PrepareSplit, 2},
    OperatorEntry{"Squeeze", PrepareSqueeze, 1},
    OperatorEntry{"Tile", PrepareTile, 6},
    OperatorEntry{"Transpose", PrepareTranspose, 1},
    OperatorEntry{"Unsqueeze", PrepareUnsqueeze, 1},
};

}  // namespace

std::span<const OperatorEntry> StructuralOperators() {
  // Built once, on the first call; being static, it outlives the spans returned over it.
  static const std::vector<OperatorEntry> table = [] {
    std::vector<OperatorEntry> joined(kStructuralOperators.begin(), kStructuralOperators.end());
    for (const std::span<const OperatorEntry> family : {CropOperators()}) {
      joined.insert(joined.end(), family.begin(), family.end());
    }
    return joined;
  }();
  return table;
}

}  // namespace ns_qim::runtime
