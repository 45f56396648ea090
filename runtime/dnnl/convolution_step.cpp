/*
 * Computes a convolution channels last, with oneDNN's primitive or one of five kernels called as
 * plain functions, together with nodes that follow it. The constructor picks the kernel and builds
 * the bare convolution, whose name and scratch size later limit what may be fused. Absorb then
 * collects following nodes in postOps and the sizes of their operands in inputCounts, and
 * WriteResultOver may turn a leading Add into a sum over the result's memory. Finish describes the
 * step again with these post-ops: the kernel computes as many as it can take, and the rest run in
 * place on the result.
 */
#include "runtime/dnnl/convolution_step.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

#include "runtime/dnnl/depthwise_convolution.h"
#include "runtime/dnnl/grouped_convolution.h"
#include "runtime/dnnl/node_window.h"
#include "runtime/dnnl/patch_product.h"
#include "runtime/dnnl/swish.h"
#include "runtime/dnnl/winograd_convolution.h"
#include "runtime/dnnl/winograd_small.h"

namespace ns_qim::runtime {
namespace {

constexpr const char* kWinogradName = "winograd:avx2";
constexpr const char* kSmallTileName = "small_tiles:avx2";
constexpr const char* kGroupedName = "grouped:avx2";
constexpr const char* kPatchName = "patches:avx2";
constexpr const char* kDepthwiseName = "depthwise:avx2";

// The primitive reads a copy of the source with zeros around it. The copy is the step's own, so
// that the zeros, put there once, last: every run writes only its inside.
Place PaddedSource(StepBuilder& builder, const ConvolutionShape& shape, Format layout, Place source,
                   const Desc& padded) {
  // The size is in bytes, hence the division. The offsets are zero for images and channels and the
  // leading pads for the spatial axes: pads of 1 before each axis of a 10 by 10 image give (0, 0,
  // 1, 1), so the reorder writes rows and columns 1 to 10 and never touches the border.
  const Place copy = builder.Owned(padded.get_size() / sizeof(float));
  Dims offsets(shape.in.size());
  std::copy(shape.window.padsBegin.begin(), shape.window.padsBegin.end(), offsets.begin() + 2);
  const dnnl::reorder::primitive_desc reorder(
      SharedEngine(), FloatDesc(shape.in, layout), SharedEngine(),
      padded.submemory_desc(shape.in, offsets), PrimitiveContext::Attributes());
  builder.Add(reorder, {{DNNL_ARG_FROM, source}, {DNNL_ARG_TO, copy}});
  return copy;
}

// The tile kernels' transforms mix every tap of a window, and read the taps back from the
// transformed weights for tiles whose results are not finite: an infinite weight would turn the
// infinities that the plain convolution gives into NaN.
bool AllFinite(const ConvolutionShape& shape, const Floats& weights) {
  const Dims dims = shape.WeightDims();
  const int64_t count = std::accumulate(dims.begin(), dims.end(), int64_t{1}, std::multiplies<>());
  return std::all_of(weights.Data(), weights.Data() + count,
                     [](float weight) { return std::isfinite(weight); });
}

}  // namespace

std::string AddConvolution(StepBuilder& builder, const ConvolutionShape& shape,
                           const Floats& weights, const Floats& bias, Place source, Place result,
                           const dnnl::primitive_attr& attributes,
                           const StepBuilder::Arguments& postOpOperands) {
  const Format layout = ChannelsLastFormat(shape.in.size());
  const ConvolutionPlan plan = PlanConvolutionIn(layout, shape, attributes, SharedEngine());
  const auto& descriptor = plan.descriptor;
  RequireFastKernel(descriptor);

  const Desc& weightDesc = descriptor.weights_desc();
  // A plan that reshapes the weights hands them over row-major in the primitive's own dimensions;
  // otherwise they are described by the dimensions of the convolution's shape. Data and dimensions
  // must come from the same branch, or the conversion would misplace the taps.
  const Place weightPlace =
      plan.ReshapesWeights()
          ? builder.Converted(RowMajorDesc(weightDesc.dims()),
                              PlannedWeights(plan, shape, weights.Data()), weightDesc)
          : builder.Converted(RowMajorDesc(shape.WeightDims()), weights, weightDesc);
  StepBuilder::Arguments arguments = postOpOperands;
  arguments.emplace_back(DNNL_ARG_WEIGHTS, weightPlace);
  arguments.emplace_back(DNNL_ARG_DST, result);
  if (shape.hasBias) {
    arguments.emplace_back(DNNL_ARG_BIAS,
                           builder.Converted(shape.BiasDesc(), bias, descriptor.bias_desc()));
  }
  // PaddedSource adds its reorder while this argument is made, and so ahead of the convolution
  // below, which reads the copy. Adding the convolution first would let it read a copy not yet
  // filled.
  arguments.emplace_back(
      DNNL_ARG_SRC, plan.paddedSource
                        ? PaddedSource(builder, plan.shape, layout, source, descriptor.src_desc())
                        : source);
  builder.Add(descriptor, arguments);
  return descriptor.impl_info_str();
}

// The parameter `weights` is moved into the member, so the checks read this->weights. Members are
// initialised in the order of their declaration: weights must stay declared before winograd, and
// winograd before smallTiles, which tests it. The depthwise flag wins over the others in Describe.
// DepthwiseRepays is told false as no Swish has been absorbed yet; OwnDepthwiseRepays asks again
// with the post-ops known.
ConvolutionStep::ConvolutionStep(const ConvolutionShape& shape, Floats weights, Floats bias,
                                 std::vector<int64_t> inputCounts, PrepareContext& context)
    : shape(shape),
      weights(std::move(weights)),
      bias(std::move(bias)),
      inputCounts(std::move(inputCounts)),
      winograd(SuitsWinograd(shape) && AllFinite(shape, this->weights)),
      smallTiles(!winograd && SuitsSmallTiles(shape) && AllFinite(shape, this->weights)),
      grouped(SuitsGrouped(shape)),
      patches(!winograd && !smallTiles && !grouped && SuitsPatchProduct(shape)),
      depthwise(SuitsDepthwise(shape) && DepthwiseRepays(shape, false)) {
  // With no post-ops yet, this is the bare convolution. WithEveryPostOp later holds a fused form
  // to this scratch size and, unless it changes to the depthwise kernel, to this name.
  auto [builder, name] = Describe(0);
  implementation = std::move(name);
  scratchBytes = builder.ScratchBytes();
  built = builder.Build(context, this->inputCounts, {ElementCount(shape.out)});
}

std::string ConvolutionStep::AddLibraryConvolution(StepBuilder& builder, size_t fused) const {
  dnnl::post_ops operations;
  StepBuilder::Arguments operands;
  for (size_t i = 0; i < fused; ++i) {
    const PostOp& postOp = postOps[i];
    // With sumOver the addend already lies in the destination, where the sum post-op reads it, so
    // it needs no argument of its own.
    if (i == 0 && sumOver) {
      operations.append_sum(1.0f);
    } else if (postOp.eltwise) {
      operations.append_eltwise(1.0f, postOp.eltwise->algorithm, postOp.eltwise->alpha,
                                postOp.eltwise->beta);
    } else {
      operations.append_binary(postOp.algorithm, postOp.operand);
      // The index counts every post-op before this one, eltwise ones too: an Add after a Relu is
      // number 1. Each branch appends exactly one entry, which keeps i equal to the library's
      // numbering.
      operands.emplace_back(DNNL_ARG_ATTR_MULTIPLE_POST_OP(static_cast<int>(i)) | DNNL_ARG_SRC_1,
                            InputPlace(postOp.input));
    }
  }
  dnnl::primitive_attr attributes = PrimitiveContext::Attributes();
  attributes.set_post_ops(operations);
  return AddConvolution(builder, shape, weights, bias, InputPlace(0), OutputPlace(0), attributes,
                        operands);
}

size_t ConvolutionStep::TakeSumAndClamp(size_t fused, std::optional<size_t>& addend, float& low,
                                        float& high) const {
  // Takes at most two post-ops, in one fixed order: an Add of the result's full shape, then a
  // clamp. Add, Relu gives 2; Relu, Add gives 1 and leaves the Add to a later pass; an Add of one
  // value per channel gives 0. The caller's addend stays empty unless an Add is taken.
  size_t taken = 0;
  if (taken < fused && !postOps[taken].eltwise &&
      postOps[taken].algorithm == dnnl::algorithm::binary_add &&
      postOps[taken].operand.dims() == shape.out) {
    addend = postOps[taken].input;
    ++taken;
  }
  return TakeClamp(taken, fused, low, high);
}

size_t ConvolutionStep::TakeClamp(size_t taken, size_t fused, float& low, float& high) const {
  if (taken >= fused || !postOps[taken].eltwise) return taken;
  // A Relu sets only the lower bound and leaves `high` as the caller had it, while a clip sets
  // both. A leaky Relu, with alpha other than 0, is no clamp and is not taken.
  const Eltwise& eltwise = *postOps[taken].eltwise;
  if (eltwise.algorithm == dnnl::algorithm::eltwise_relu && eltwise.alpha == 0) {
    low = 0;
    return taken + 1;
  }
  if (eltwise.algorithm == dnnl::algorithm::eltwise_clip) {
    low = eltwise.alpha;
    high = eltwise.beta;
    return taken + 1;
  }
  return taken;
}

template <class Pack, class Kernel>
size_t ConvolutionStep::AddSummingKernel(StepBuilder& builder, size_t fused, size_t weightFloats,
                                         Pack pack, size_t scratch, Kernel run) const {
  // The places are pushed as source, packed weights, bias, addend, result, scratch, with bias and
  // addend left out where there are none. The closure below counts through the addresses in the
  // same order, so a place added or moved here must be added or moved there too. The packed
  // weights are measured in floats, the scratch in bytes. The returned count tells Describe which
  // post-ops still need a pass.
  ConvolutionTail tail;
  std::optional<size_t> addend;
  const size_t taken = TakeSumAndClamp(fused, addend, tail.low, tail.high);
  std::vector<Place> places{InputPlace(0), builder.Filled(weightFloats, std::move(pack))};
  if (shape.hasBias) places.push_back(builder.Converted(shape.BiasDesc(), bias, shape.BiasDesc()));
  if (addend) places.push_back(InputPlace(*addend));
  places.push_back(OutputPlace(0));
  places.push_back(builder.Scratch(scratch));
  builder.AddPlain(
      std::move(places), [run = std::move(run), tail, scratch, hasBias = shape.hasBias,
                          hasAddend = addend.has_value()](std::span<std::byte* const> addresses) {
        size_t next = 0;
        const auto floats = [&] { return reinterpret_cast<float*>(addresses[next++]); };
        const float* source = floats();
        const float* packed = floats();
        const float* offsets = hasBias ? floats() : nullptr;
        // The addend's address is known only at a run, so a run fills in a copy; the captured tail
        // is const inside the closure.
        ConvolutionTail kept = tail;
        if (hasAddend) kept.addend = floats();
        float* result = floats();
        // Once the result's address is read, `next` stands at the last place, the scratch.
        run(source, packed, offsets, kept, result, std::span<std::byte>(addresses[next], scratch));
      });
  return taken;
}

size_t ConvolutionStep::AddWinograd(StepBuilder& builder, size_t fused) const {
  // The closures hold the geometry and weights by value: Describe returns the builder that keeps
  // them after this frame has ended.
  const WinogradGeometry geometry = GeometryOf(shape);
  return AddSummingKernel(
      builder, fused, geometry.WeightBytes() / sizeof(float),
      [geometry, given = weights](std::span<float> block) {
        WinogradWeights(geometry, given.Data(), block);
      },
      WinogradScratchBytes(geometry),
      [geometry](const float* source, const float* transformed, const float* offsets,
                 const ConvolutionTail& tail, float* result, std::span<std::byte> scratch) {
        RunWinograd(geometry, source, transformed, offsets, tail, result, scratch);
      });
}

size_t ConvolutionStep::AddSmallTiles(StepBuilder& builder, size_t fused) const {
  const SmallTileGeometry geometry = SmallTileGeometryOf(shape);
  return AddSummingKernel(
      builder, fused, static_cast<size_t>(geometry.WeightFloats()),
      [geometry, given = weights](std::span<float> packed) {
        PackSmallTileWeights(geometry, given.Data(), packed.data());
      },
      SmallTileScratchBytes(geometry),
      [geometry](const float* source, const float* packed, const float* offsets,
                 const ConvolutionTail& tail, float* result, std::span<std::byte> scratch) {
        RunSmallTiles(geometry, source, packed, offsets, tail, result, scratch);
      });
}

size_t ConvolutionStep::AddGrouped(StepBuilder& builder, size_t fused) const {
  const GroupedGeometry geometry = GroupedGeometryOf(shape);
  return AddSummingKernel(
      builder, fused, static_cast<size_t>(geometry.PackedFloats()),
      [geometry, given = weights](std::span<float> block) {
        // GroupedWeights returns a vector of its own, which is copied into the builder's block.
        // The kernel takes no scratch, hence the 0 below and the unnamed span.
        const std::vector<float> packed = GroupedWeights(geometry, given.Data());
        std::copy(packed.begin(), packed.end(), block.begin());
      },
      0,
      [geometry](const float* source, const float* packed, const float* offsets,
                 const ConvolutionTail& tail, float* result, std::span<std::byte>) {
        RunGrouped(geometry, source, packed, offsets, tail, result);
      });
}

size_t ConvolutionStep::AddPatchProduct(StepBuilder& builder, size_t fused) const {
  const PatchGeometry geometry = PatchGeometryOf(shape);
  return AddSummingKernel(
      builder, fused, static_cast<size_t>(geometry.PackedFloats()),
      [geometry, given = weights](std::span<float> packed) {
        // Columns past the result channels stay zeros.
        std::ranges::fill(packed, 0.0f);
        PackPatchWeights(geometry, given.Data(), packed.data());
      },
      PatchScratchBytes(geometry),
      [geometry](const float* source, const float* packed, const float* offsets,
                 const ConvolutionTail& tail, float* result, std::span<std::byte> scratch) {
        RunPatchProduct(geometry, source, packed, offsets, tail, result, scratch);
      });
}

size_t ConvolutionStep::AddDepthwise(StepBuilder& builder, size_t fused) const {
  const DepthwiseGeometry geometry = DepthwiseGeometryOf(shape);
  DepthwiseTail tail;
  std::optional<size_t> addend;
  size_t taken = 0;
  // Walks the post-ops in order and stops at the first one that has no stage or that the tail
  // declines, since a later one must not be computed before it. For Relu followed by a Mul, at
  // most the Relu is taken and the Mul runs afterwards on the result. An Add counts only at the
  // result's full shape; one that broadcasts is left to a later pass.
  for (; taken < fused; ++taken) {
    const PostOp& postOp = postOps[taken];
    const auto algorithm = postOp.eltwise ? postOp.eltwise->algorithm : postOp.algorithm;
    const float alpha = postOp.eltwise ? postOp.eltwise->alpha : 0;
    std::optional<DepthwiseStage> stage;
    if (!postOp.eltwise) {
      if (algorithm == dnnl::algorithm::binary_add && postOp.operand.dims() == shape.out) {
        stage = DepthwiseStage::ADD;
      }
    } else if ((algorithm == dnnl::algorithm::eltwise_relu && alpha == 0) ||
               algorithm == dnnl::algorithm::eltwise_clip) {
      stage = DepthwiseStage::CLAMP;
    } else if (algorithm == dnnl::algorithm::eltwise_hardswish) {
      stage = DepthwiseStage::HARD_SWISH;
    } else if (algorithm == dnnl::algorithm::eltwise_swish && alpha == 1) {
      stage = DepthwiseStage::SWISH;
    }
    if (!stage || !tail.Append(*stage)) break;
    if (*stage == DepthwiseStage::ADD) addend = postOp.input;
    // Both bounds come from a clip, whose alpha and beta are its limits. A Relu moves only the
    // lower one.
    if (*stage == DepthwiseStage::CLAMP && algorithm == dnnl::algorithm::eltwise_clip) {
      tail.low = alpha;
      tail.high = postOp.eltwise->beta;
    } else if (*stage == DepthwiseStage::CLAMP) {
      tail.low = 0;
    }
  }
  std::vector<Place> places{
      InputPlace(0),
      builder.Filled(geometry.WeightFloats(), [geometry, given = weights](std::span<float> packed) {
        PackDepthwiseWeights(geometry, given.Data(), packed.data());
      })};
  if (shape.hasBias) {
    // Zeros past the last channel, which the last block reads whole.
    places.push_back(builder.Filled(geometry.BiasFloats(), [geometry, given = bias](auto padded) {
      std::ranges::fill(padded, 0.0f);
      std::copy_n(given.Data(), geometry.channels, padded.begin());
    }));
  }
  if (addend) places.push_back(InputPlace(*addend));
  places.push_back(OutputPlace(0));
  builder.AddPlain(
      std::move(places), [geometry, tail, hasBias = shape.hasBias,
                          hasAddend = addend.has_value()](std::span<std::byte* const> addresses) {
        size_t next = 0;
        const auto floats = [&] { return reinterpret_cast<float*>(addresses[next++]); };
        // Addresses come in the order of the places above. The result's floats() may stand among
        // the arguments below because it is the only such call there: C++ does not fix the order
        // in which arguments are evaluated.
        const float* source = floats();
        const float* packed = floats();
        const float* offsets = hasBias ? floats() : nullptr;
        DepthwiseTail kept = tail;
        if (hasAddend) kept.addend = floats();
        RunDepthwise(geometry, source, packed, offsets, kept, floats());
      });
  return taken;
}

bool ConvolutionStep::IsOwnSwish(const PostOp& postOp) {
  // Swish takes no slope, so only alpha 1, x * sigmoid(x), is computed by it; other slopes stay
  // with the library's eltwise.
  return postOp.eltwise && postOp.eltwise->algorithm == dnnl::algorithm::eltwise_swish &&
         postOp.eltwise->alpha == 1 && HasOwnSwish();
}

size_t ConvolutionStep::FirstOwnSwish() const {
  // Without such a Swish this is postOps.size(), so it serves as an upper bound as well as a test.
  return static_cast<size_t>(std::ranges::find_if(postOps, IsOwnSwish) - postOps.begin());
}

std::pair<StepBuilder, std::string> ConvolutionStep::Describe(size_t fused) const {
  // On entry `fused` is how many leading post-ops the kernel may take; each branch lowers it to
  // how many it did take. With 0 the kernel computes the bare convolution and every post-op
  // becomes a pass of its own, which is the form Finish falls back on.
  StepBuilder builder;
  std::string name = kWinogradName;
  if (depthwise) {
    name = kDepthwiseName;
    fused = AddDepthwise(builder, fused);
  } else if (winograd) {
    fused = AddWinograd(builder, fused);
  } else if (smallTiles) {
    name = kSmallTileName;
    fused = AddSmallTiles(builder, fused);
  } else if (grouped) {
    name = kGroupedName;
    fused = AddGrouped(builder, fused);
  } else if (patches) {
    name = kPatchName;
    fused = AddPatchProduct(builder, fused);
  } else {
    // The library's chain must end before the first Swish of our own. For Relu, Swish, Add only
    // the Relu is fused, then Swish and Add run as passes in that order.
    fused = std::min(fused, FirstOwnSwish());
    name = AddLibraryConvolution(builder, fused);
  }

  // The rest in place on the result, which lies channels last.
  const Desc result = OperandDesc(Shape(shape.out.begin(), shape.out.end()), Layout::CHANNELS_LAST);
  // Starting at the count the kernel took keeps each post-op computed once and in the order of the
  // nodes.
  for (size_t i = fused; i < postOps.size(); ++i) {
    const PostOp& postOp = postOps[i];
    if (IsOwnSwish(postOp)) {
      builder.AddPlain({OutputPlace(0)},
                       [count = ElementCount(shape.out)](std::span<std::byte* const> addresses) {
                         float* values = reinterpret_cast<float*>(addresses[0]);
                         Swish(values, values, count);
                       });
    } else if (postOp.eltwise) {
      const dnnl::eltwise_forward::primitive_desc descriptor(
          {dnnl::prop_kind::forward_inference, postOp.eltwise->algorithm, result,
           postOp.eltwise->alpha, postOp.eltwise->beta},
          PrimitiveContext::Attributes(), SharedEngine());
      builder.Add(descriptor, {{DNNL_ARG_SRC, OutputPlace(0)}, {DNNL_ARG_DST, OutputPlace(0)}});
    } else {
      // The result is the first source, which matters for operators that do not commute;
      // BinaryPostOp admits those only where the convolution is operand 0.
      const dnnl::binary::primitive_desc descriptor(
          {postOp.algorithm, result, postOp.operand, result}, PrimitiveContext::Attributes(),
          SharedEngine());
      builder.Add(descriptor, {{DNNL_ARG_SRC_0, OutputPlace(0)},
                               {DNNL_ARG_SRC_1, InputPlace(postOp.input)},
                               {DNNL_ARG_DST, OutputPlace(0)}});
    }
  }
  return {std::move(builder), std::move(name)};
}

std::optional<ConvolutionStep::PostOp> ConvolutionStep::BinaryPostOp(const PrepareContext& next,
                                                                     size_t operand) const {
  const std::optional<Binary> binary = BinaryOf(next.OpType());
  if (!binary || next.InputCount() != 2 || (operand != 0 && !binary->commutes)) {
    return std::nullopt;
  }
  const ValueInfo& other = next.Input(1 - operand);
  if (other.type != DataType::FLOAT || other.shape.size() > shape.out.size()) return std::nullopt;
  // Shapes align at their last axes: (8, 1, 1) beside a result of (1, 8, 10, 10) becomes (1, 8, 1,
  // 1). Each axis must then be 1 or equal the result's, so an operand that would enlarge the
  // result is refused.
  Shape padded(shape.out.size() - other.shape.size(), 1);
  padded.insert(padded.end(), other.shape.begin(), other.shape.end());
  for (size_t axis = 0; axis < padded.size(); ++axis) {
    if (padded[axis] != 1 && padded[axis] != shape.out[axis]) return std::nullopt;
  }
  // The step's own operands come first, then those of the nodes it has absorbed.
  return PostOp{.eltwise = std::nullopt,
                .algorithm = binary->algorithm,
                .operand = OperandDesc(padded, Layout::CHANNELS_LAST),
                .input = inputCounts.size()};
}

bool ConvolutionStep::Absorb(PrepareContext& next, size_t operand) {
  try {
    // The library's generated kernels have names that start with "jit"; a convolution on another
    // of its implementations, such as a reference one, absorbs nothing. The next node must keep
    // the result's shape, as the post-ops are computed in the result's own memory. A refusal
    // leaves postOps and inputCounts as they were.
    if (!(implementation.starts_with("jit") || winograd || smallTiles || grouped || patches ||
          depthwise) ||
        next.OutputCount() != 1 ||
        next.DeclaredShape(0) != Shape(shape.out.begin(), shape.out.end())) {
      return false;
    }
    std::optional<PostOp> postOp;
    if (const std::optional<Eltwise> eltwise = EltwiseOf(next)) {
      postOp = PostOp{.eltwise = eltwise};
    } else {
      postOp = BinaryPostOp(next, operand);
    }
    if (!postOp) return false;
    // oneDNN 2.6 runs a second clip post-op of a primitive with the bounds of the first, so a
    // clip never joins another: right after one it narrows that one's range instead.
    const auto isClip = [](const PostOp& op) {
      return op.eltwise && op.eltwise->algorithm == dnnl::algorithm::eltwise_clip;
    };
    const auto lastClip = std::ranges::find_if(postOps.rbegin(), postOps.rend(), isClip);
    if (isClip(*postOp) && lastClip != postOps.rend()) {
      // Only a clip directly before can be narrowed. In Clip, Add, Clip the second bounds hold for
      // the sum, so that node keeps its own step.
      if (lastClip != postOps.rbegin()) return false;
      Eltwise& range = *postOps.back().eltwise;
      const float low = std::max(range.alpha, postOp->eltwise->alpha);
      const float high = std::min(range.beta, postOp->eltwise->beta);
      // Ranges that overlap combine to their intersection: [0, 6] then [1, 10] is [1, 6]. Ranges
      // apart do not: [0, 1] then [2, 3] gives 2 everywhere, while the intersection would be low 2
      // and high 1.
      if (!(low <= high)) return false;
      range.alpha = low;
      range.beta = high;
    } else {
      postOps.push_back(*postOp);
    }
    // Extended after BinaryPostOp has read the size as its operand's index. With X, W and B as
    // inputs 0 to 2, the other operand of a first Add is input 3. Every further input of the node
    // is counted, even one that no post-op reads, or the indices of later operands would shift.
    for (size_t i = 0; i < next.InputCount(); ++i) {
      if (i != operand)
        inputCounts.push_back(next.HasInput(i) ? ElementCount(next.Input(i).shape) : -1);
    }
    return true;
  } catch (const std::runtime_error&) {
    return false;  // Unsupported too: the node keeps its step.
  }
}

bool ConvolutionStep::WriteResultOver(size_t input) {
  // The sum post-op adds what the destination held before the convolution, so it can stand only
  // for the first post-op, and only for an Add whose operand is this input and has the result's
  // full shape.
  if (postOps.empty() || postOps[0].eltwise ||
      postOps[0].algorithm != dnnl::algorithm::binary_add || postOps[0].input != input ||
      postOps[0].operand.dims() != shape.out) {
    return false;
  }
  // Our kernels read the addend apart from the result, some of them after writing part sums.
  if (winograd || smallTiles || grouped || patches || depthwise ||
      !implementation.starts_with("jit") || OwnDepthwiseRepays()) {
    return false;
  }
  // Set before describing, because AddLibraryConvolution reads it to choose between sum and binary
  // Add. If no builder comes of it, the flag falls back to false and Finish describes the Add with
  // its own operand.
  sumOver = true;
  // On one thread, as the kernels that the library chooses depend on the threads it may use.
  FinishWithLibrary([&] { overBuilder = WithEveryPostOp(false); });
  sumOver = overBuilder.has_value();
  return sumOver;
}

bool ConvolutionStep::OwnDepthwiseRepays() const {
  return SuitsDepthwise(shape) && DepthwiseRepays(shape, FirstOwnSwish() < postOps.size());
}

std::optional<StepBuilder> ConvolutionStep::WithEveryPostOp(bool ownDepthwise) const {
  try {
    // A fused form counts only if the library still picks the kernel of the bare convolution, as a
    // post-op may push it to another one, and if it fits the scratch size recorded at
    // construction. The depthwise kernel has another name by design, so ownDepthwise waives the
    // first test. Errors of the library and Unsupported mean no fused form, and other exceptions
    // pass through.
    auto [builder, name] = Describe(postOps.size());
    if ((name == implementation || ownDepthwise) && builder.ScratchBytes() <= scratchBytes) {
      // A structured binding is not moved implicitly on return, so the move is spelled out.
      return std::move(builder);
    }
  } catch (const dnnl::error&) {
  } catch (const Unsupported&) {
  }
  return std::nullopt;
}

void ConvolutionStep::Finish(std::span<const Shape> inputs, std::span<const Shape> outputs) {
  // Three cases: the builder kept by WriteResultOver already holds the post-ops and is built as it
  // is; other post-ops need a new description; without any, what the constructor built stays.
  if (overBuilder) {
    FinishWithLibrary([&] { built = overBuilder->Build(inputCounts, {ElementCount(shape.out)}); });
    overBuilder.reset();
  } else if (!postOps.empty()) {
    // Our depthwise kernel computes a Swish after it with no pass of its own.
    const bool ownDepthwise = !depthwise && OwnDepthwiseRepays();
    FinishWithLibrary([&] {
      // Describe chooses the kernel by this flag, so it must be set first. It stays set if fusing
      // fails, and the fallback below then uses the depthwise kernel too.
      depthwise = depthwise || ownDepthwise;
      std::optional<StepBuilder> fused = WithEveryPostOp(ownDepthwise);
      // Without a fused form, the bare kernel runs and each post-op follows as a pass over the
      // result.
      StepBuilder builder = fused ? std::move(*fused) : Describe(0).first;
      built = builder.Build(inputCounts, {ElementCount(shape.out)});
    });
  }
  built->Finish(inputs, outputs);
}

}  // namespace ns_qim::runtime
