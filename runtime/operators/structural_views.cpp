// Operators whose output is a strided view of their input: Slice, Transpose, Expand, Tile,
// DepthToSpace and SpaceToDepth. Each only works out the view; StridedCopy moves the values.
#include <algorithm>
#include <string>

#include "runtime/operators/structural.h"
#include "runtime/operators/structural_strided.h"

namespace ns_qim::runtime::structural {
namespace {

// The resolved form of one axis: start lies on an element whenever length is above 0. The defaults
// describe an axis that yields nothing.
struct SliceAxis {
  int64_t start = 0;
  int64_t length = 0;
  int64_t step = 1;
};

// Resolves one axis of a Slice: negative bounds count from the end, and bounds beyond the
// extent (INT64_MAX is common for "to the end") are clamped into it.
SliceAxis ResolveSlice(int64_t start, int64_t end, int64_t step, int64_t extent) {
  if (step == 0) PrepareContext::Refuse("a step of 0 is not allowed");
  // An empty axis must leave here: below, the step would be capped to 0 and std::clamp would get
  // an upper bound of -1 under a lower one of 0.
  if (extent == 0) return {};
  // A step as long as the extent already takes a single element; capping it keeps the view's
  // stride from overflowing.
  step = std::clamp(step, -extent, extent);
  if (start < 0) start += extent;
  if (end < 0) end += extent;
  if (step > 0) {
    start = std::clamp<int64_t>(start, 0, extent);
    end = std::clamp<int64_t>(end, 0, extent);
    // Rounds up to count a last partial step: start 1, end 9 and step 3 give (9 - 1 - 1) / 3 + 1 =
    // 3, for elements 1, 4 and 7.
    return {start, end > start ? (end - start - 1) / step + 1 : 0, step};
  }
  start = std::clamp<int64_t>(start, 0, extent - 1);
  // Here end is exclusive from below, so -1 is what lets element 0 in. With extent 5, start -1,
  // end INT64_MIN and step -2, the bounds become 4 and -1, the length (4 + 1 - 1) / 2 + 1 = 3, and
  // the elements 4, 2 and 0.
  end = std::clamp<int64_t>(end, -1, extent - 1);
  return {start, start > end ? (start - end - 1) / -step + 1 : 0, step};
}

int64_t RequiredInt(const PrepareContext& context, const std::string& name) {
  if (!context.FindAttribute(name)) PrepareContext::Refuse("attribute '" + name + "' is missing");
  return context.Int(name, 0);
}

}  // namespace

// Begins with a view of the whole input and narrows the listed axes: a start moves the offset, a
// step scales the stride and the length replaces the extent.
std::unique_ptr<Step> PrepareSlice(PrepareContext& context) {
  const ValueInfo& data = context.Input(0);
  const auto rank = static_cast<int64_t>(data.shape.size());
  std::vector<int64_t> starts;
  std::vector<int64_t> ends;
  if (context.Opset() < 10) {
    if (!context.FindAttribute("starts") || !context.FindAttribute("ends")) {
      PrepareContext::Refuse("attributes 'starts' and 'ends' are required");
    }
    starts = context.Ints("starts");
    ends = context.Ints("ends");
  } else {
    starts = context.ConstantInts(1);
    ends = context.ConstantInts(2);
  }
  std::vector<int64_t> axes = IntsOfAttributeOrInput(context, 10, "axes", 3);
  std::vector<int64_t> steps = IntsOfAttributeOrInput(context, 10, "steps", 4);
  // An absent list stands for the first axes in order, but a given one, even if empty, must match
  // starts in length; its size cannot tell the two apart.
  const bool axesGiven = context.Opset() < 10 ? context.FindAttribute("axes") != nullptr
                                              : context.InputCount() > 3 && context.HasInput(3);
  if (!axesGiven) {
    axes.resize(starts.size());
    for (size_t i = 0; i < axes.size(); ++i) axes[i] = static_cast<int64_t>(i);
  }
  if (steps.empty()) steps.assign(starts.size(), 1);
  if (ends.size() != starts.size() || axes.size() != starts.size() ||
      steps.size() != starts.size()) {
    PrepareContext::Refuse("starts, ends, axes and steps differ in length");
  }
  axes = PrepareContext::NormalizeAxes(axes, rank);

  Shape outShape = data.shape;
  const Shape inputStrides = RowMajorStrides(data.shape);
  Shape strides = inputStrides;
  int64_t offset = 0;
  for (size_t i = 0; i < axes.size(); ++i) {
    const auto d = static_cast<size_t>(axes[i]);
    const SliceAxis axis = ResolveSlice(starts[i], ends[i], steps[i], data.shape[d]);
    outShape[d] = axis.length;
    strides[d] = inputStrides[d] * axis.step;
    // With shape {4, 10}, slicing axis 1 from 8 to 2 by -3 leaves 2 values per row, strides {10,
    // -3} and offset 8, so each row gives its elements 8 and 5.
    offset += axis.start * inputStrides[d];
  }
  // The extents are a span over the same outShape that is copied into the argument before it, so
  // moving outShape into the call would pull the extents away.
  return DeclareStridedCopy(context, outShape, outShape, strides, offset);
}

// Output axis d walks input axis perm[d] and takes its extent and stride. Shape {2, 3, 4} has
// strides {12, 4, 1}; with perm {2, 0, 1} the output is {4, 2, 3}, read with strides {1, 12, 4}.
std::unique_ptr<Step> PrepareTranspose(PrepareContext& context) {
  const ValueInfo& data = context.Input(0);
  const size_t rank = data.shape.size();
  std::vector<int64_t> perm = context.Ints("perm");
  if (!context.FindAttribute("perm")) {
    for (size_t d = rank; d-- > 0;) perm.push_back(static_cast<int64_t>(d));
  }
  std::vector<bool> used(rank, false);
  if (perm.size() != rank) PrepareContext::Refuse("perm does not list every axis once");
  for (const int64_t axis : perm) {
    // The range is tested before axis indexes used. With exactly rank entries, in range and
    // without repeats, no axis can be left out.
    if (axis < 0 || axis >= static_cast<int64_t>(rank) || used[static_cast<size_t>(axis)]) {
      PrepareContext::Refuse("perm " + ShapeText(perm) + " is not a permutation");
    }
    used[static_cast<size_t>(axis)] = true;
  }
  const Shape inputStrides = RowMajorStrides(data.shape);
  Shape outShape(rank);
  Shape strides(rank);
  for (size_t d = 0; d < rank; ++d) {
    outShape[d] = data.shape[static_cast<size_t>(perm[d])];
    strides[d] = inputStrides[static_cast<size_t>(perm[d])];
  }
  return DeclareStridedCopy(context, outShape, outShape, strides, 0);
}

// Lines the two shapes up at their last axes and repeats data along a stride of 0. Data of {3, 1}
// with a target of {2, 1, 4} gives {2, 3, 4} with strides {0, 1, 0}; the target's 1 keeps the
// data's 3.
std::unique_ptr<Step> PrepareExpand(PrepareContext& context) {
  const ValueInfo& data = context.Input(0);
  const std::vector<int64_t> target = context.ConstantInts(1);
  CheckShape(target, "the target shape");
  const size_t rank = std::max(target.size(), data.shape.size());
  const size_t dataLead = rank - data.shape.size();
  const size_t targetLead = rank - target.size();
  const Shape inputStrides = RowMajorStrides(data.shape);
  Shape outShape(rank);
  Shape strides(rank, 0);
  for (size_t d = 0; d < rank; ++d) {
    const int64_t have = d < dataLead ? 1 : data.shape[d - dataLead];
    const int64_t want = d < targetLead ? 1 : target[d - targetLead];
    if (have != want && have != 1 && want != 1) {
      PrepareContext::Refuse("shape " + ShapeText(data.shape) + " does not broadcast to " +
                             ShapeText(target));
    }
    outShape[d] = have == 1 ? want : have;
    if (d >= dataLead && have != 1) strides[d] = inputStrides[d - dataLead];
  }
  return DeclareStridedCopy(context, outShape, outShape, strides, 0);
}

std::unique_ptr<Step> PrepareTile(PrepareContext& context) {
  const ValueInfo& data = context.Input(0);
  const std::vector<int64_t> repeats = context.ConstantInts(1);
  if (repeats.size() != data.shape.size()) {
    PrepareContext::Refuse("repeats has " + std::to_string(repeats.size()) +
                           " values for a tensor of rank " + std::to_string(data.shape.size()));
  }
  // The output, seen as (repeat 0, extent 0, repeat 1, extent 1, ...), reads the input with a
  // stride of zero along every repeat.
  const Shape inputStrides = RowMajorStrides(data.shape);
  Shape outShape;
  Shape extents;
  Shape strides;
  for (size_t d = 0; d < repeats.size(); ++d) {
    if (repeats[d] < 0) PrepareContext::Refuse("repeats " + ShapeText(repeats) + " is negative");
    // Divides rather than multiplies, so the product below is known to fit before it is formed. A
    // repeat of 0 skips the division and gives an empty output.
    if (repeats[d] != 0 && data.shape[d] > kMaxElements / repeats[d]) {
      PrepareContext::Refuse("repeats " + ShapeText(repeats) + " make the output too large");
    }
    outShape.push_back(data.shape[d] * repeats[d]);
    // A repeat goes outside its own extent, so whole runs are repeated and not single elements:
    // {2, 3} with repeats {1, 2} becomes extents {1, 2, 2, 3} with strides {0, 3, 0, 1}, for an
    // output of {2, 6}.
    extents.insert(extents.end(), {repeats[d], data.shape[d]});
    strides.insert(strides.end(), {0, inputStrides[d]});
  }
  return DeclareStridedCopy(context, outShape, extents, strides, 0);
}

std::unique_ptr<Step> PrepareDepthToSpace(PrepareContext& context) {
  const ValueInfo& data = context.Input(0);
  const int64_t block = RequiredInt(context, "blocksize");
  const std::string mode = context.String("mode", "DCR");
  if (data.shape.size() != 4) PrepareContext::Refuse("the input is not of rank 4");
  // Keeps block * block, the divisor below, between 1 and 2^40, which int64_t holds.
  if (block < 1 || block > (int64_t{1} << 20)) {
    PrepareContext::Refuse("blocksize " + std::to_string(block) + " is not supported");
  }
  if (mode != "DCR" && mode != "CRD") PrepareContext::Refuse("mode '" + mode + "' is unknown");
  const int64_t n = data.shape[0], c = data.shape[1], h = data.shape[2], w = data.shape[3];
  if (c % (block * block) != 0) {
    PrepareContext::Refuse(std::to_string(c) + " channels are not a multiple of blocksize " +
                           std::to_string(block) + " squared");
  }
  const int64_t depth = c / (block * block);
  const int64_t plane = h * w;
  // The output seen as (n, depth, h, block row, w, block column); DCR keeps the block's offsets
  // outermost in the input's channels, CRD innermost.
  const Shape extents = {n, depth, h, block, w, block};
  // With 8 channels and a block of 2, depth is 2. Output channel 1 at block row 1 and block column
  // 0 then reads input channel 1 + 4 = 5 in DCR, and 4 + 2 = 6 in CRD.
  const Shape strides = mode == "DCR"
                            ? Shape{c * plane, plane, w, block * depth * plane, 1, depth * plane}
                            : Shape{c * plane, block * block * plane, w, block * plane, 1, plane};
  return DeclareStridedCopy(context, {n, depth, h * block, w * block}, extents, strides, 0);
}

std::unique_ptr<Step> PrepareSpaceToDepth(PrepareContext& context) {
  const ValueInfo& data = context.Input(0);
  const int64_t block = RequiredInt(context, "blocksize");
  if (data.shape.size() != 4) PrepareContext::Refuse("the input is not of rank 4");
  if (block < 1 || block > (int64_t{1} << 20)) {
    PrepareContext::Refuse("blocksize " + std::to_string(block) + " is not supported");
  }
  const int64_t n = data.shape[0], c = data.shape[1], h = data.shape[2], w = data.shape[3];
  if (h % block != 0 || w % block != 0) {
    PrepareContext::Refuse("the input's height and width are not multiples of blocksize " +
                           std::to_string(block));
  }
  // A height or width of 0 passes the test above for any block, so the input's size does not bound
  // the output's channels.
  if (c > kMaxElements / (block * block)) PrepareContext::Refuse("the output is too large");
  // The output seen as (n, block row, block column, c, h / block, w / block).
  const Shape extents = {n, block, block, c, h / block, w / block};
  // For one 4 x 4 channel and a block of 2 the strides are {16, 4, 1, 16, 8, 2}: output channel 3,
  // at block row 1 and column 1, reads elements 5, 7, 13 and 15. This order undoes the DCR mode of
  // PrepareDepthToSpace.
  const Shape strides = {c * h * w, w, 1, h * w, block * w, block};
  return DeclareStridedCopy(context, {n, c * block * block, h / block, w / block}, extents, strides,
                            0);
}

}  // namespace ns_qim::runtime::structural
