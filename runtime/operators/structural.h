// The plain operators that move, reshape, cast or produce values without arithmetic: what their
// files share, and the prepare function of each, which structural.cpp lists in the table.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "runtime/operator.h"
#include "runtime/shapes.h"
#include "runtime/tensor.h"

namespace ns_qim::runtime::structural {

// No output may hold more elements than this. Checking against it before anything multiplies
// extents keeps every count and byte offset of these operators far from overflow.
constexpr int64_t kMaxElements = int64_t{1} << 40;

// Beyond any opset that a file may import: operators that only a graph rule writes are listed at
// it, so that no node of a file can name them.
constexpr int kRuleOpset = 1000;

// Refuses a shape with a negative extent or with more than kMaxElements elements. `what` names
// the shape in the message, as in "the output".
void CheckShape(std::span<const int64_t> shape, const std::string& what);

// Refuses a value known at load that would hold more than one tensor may, before anything
// allocates it. The shape has passed CheckShape.
void CheckConstantSize(std::span<const int64_t> shape, DataType type, const std::string& what);

// "[2, 3, 4]", for messages.
std::string ShapeText(std::span<const int64_t> shape);

// An INT64 list from an attribute before `inputOpset` and from input `index` from then on: the
// way Squeeze's axes or Slice's starts moved from the node to its operands. An absent optional
// input or attribute gives `fallback`.
std::vector<int64_t> IntsOfAttributeOrInput(const PrepareContext& context, int inputOpset,
                                            const std::string& name, size_t index,
                                            std::vector<int64_t> fallback = {});

// Tables of the operators that have files of their own, joined by StructuralOperators().
std::span<const OperatorEntry> CropOperators();  // CenterCropPad.

// Copies of values (structural_copies.cpp, structural_views.cpp, structural_pad.cpp).
std::unique_ptr<Step> PrepareConcat(PrepareContext& context);
std::unique_ptr<Step> PrepareSplit(PrepareContext& context);
std::unique_ptr<Step> PrepareGather(PrepareContext& context);
std::unique_ptr<Step> PrepareSlice(PrepareContext& context);
std::unique_ptr<Step> PrepareTranspose(PrepareContext& context);
std::unique_ptr<Step> PrepareExpand(PrepareContext& context);
std::unique_ptr<Step> PrepareTile(PrepareContext& context);
std::unique_ptr<Step> PrepareDepthToSpace(PrepareContext& context);
std::unique_ptr<Step> PrepareSpaceToDepth(PrepareContext& context);
std::unique_ptr<Step> PreparePad(PrepareContext& context);
// Written only by the graph rules (channel_shuffle.cpp).
std::unique_ptr<Step> PrepareChannelShuffle(PrepareContext& context);

// New shapes over the same values (structural_shapes.cpp).
// The shape that Reshape gives `data` for `target`, where a 0 keeps the input's extent unless
// `allowZero` and one -1 takes what the others leave; refuses a target that does not fit.
Shape ReshapedShape(const ValueInfo& data, const std::vector<int64_t>& target, bool allowZero);
std::unique_ptr<Step> PrepareReshape(PrepareContext& context);
std::unique_ptr<Step> PrepareFlatten(PrepareContext& context);
std::unique_ptr<Step> PrepareSqueeze(PrepareContext& context);
std::unique_ptr<Step> PrepareUnsqueeze(PrepareContext& context);
std::unique_ptr<Step> PrepareIdentity(PrepareContext& context);
std::unique_ptr<Step> PrepareDropout(PrepareContext& context);

// Values known at load (structural_constants.cpp).
std::unique_ptr<Step> PrepareConstant(PrepareContext& context);
std::unique_ptr<Step> PrepareShape(PrepareContext& context);
std::unique_ptr<Step> PrepareConstantOfShape(PrepareContext& context);
std::unique_ptr<Step> PrepareRange(PrepareContext& context);

// Conversions between types (structural_cast.cpp).
std::unique_ptr<Step> PrepareCast(PrepareContext& context);

}  // namespace ns_qim::runtime::structural
