/*
 * Decides how a convolution is given to oneDNN: in which memory formats, with the source padded
 * beforehand or not, and with depthwise weights spread into a dense kernel or not. Both planning
 * functions first reduce the shape with WithLiveTaps, then try candidate descriptors in order of
 * preference, mostly keeping the first that IsFast accepts. The plan records the choices as flags
 * beside the descriptor. PlannedWeights later needs that plan and the shape originally given to
 * bring the weights into the matching form.
 */
#include "dnnl/convolution_plan.h"

#include <algorithm>
#include <string_view>

#include "dnnl/live_taps.h"

namespace ns_qim {
namespace {

using Descriptor = dnnl::convolution_forward::primitive_desc;

constexpr int64_t kBlock = 16;  // The channels of one vector in Format::nChw16c.

// Empty if the library has no implementation.
Descriptor Describe(const ConvolutionShape& shape, Format source, Format result,
                    const dnnl::primitive_attr& attributes, const dnnl::engine& engine) {
  const DnnlWindow& window = shape.window;
  // The weights' format is left to the library, so they have to be reordered to whatever the
  // descriptor reports.
  return {{dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
           FloatDesc(shape.in, source), FloatDesc(shape.WeightDims(), Format::any),
           shape.BiasDesc(), FloatDesc(shape.out, result), window.strides, window.Gaps(),
           window.padsBegin, window.padsEnd},
          attributes,
          engine,
          /*allow_empty=*/true};
}

ConvolutionShape AsDense(ConvolutionShape shape) {
  shape.groups = 1;
  return shape;
}

// Moves the padding from the window into the source's extent. The source has to grow first, while
// the window still holds its pads.
ConvolutionShape WithPaddedSource(ConvolutionShape shape) {
  shape.in = shape.window.Padded(shape.in);
  shape.window.padsBegin = shape.window.padsEnd = Dims(shape.window.Rank());
  return shape;
}

}  // namespace

// The group dimension appears only for more than one group: 8 channels to 16 in 4 groups with a
// 3x3 kernel give {4, 4, 2, 3, 3}. The divisions are exact only for shapes that pass CheckGroups.
Dims ConvolutionShape::WeightDims() const {
  Dims dims = groups == 1 ? Dims{out[1], in[1]} : Dims{groups, out[1] / groups, in[1] / groups};
  dims.insert(dims.end(), window.kernel.begin(), window.kernel.end());
  return dims;
}

void ConvolutionShape::CheckGroups() const {
  RequireShape(groups >= 1 && in[1] % groups == 0 && out[1] % groups == 0,
               "the groups of a convolution do not divide its channels");
}

// Expects one input and one output channel per group. Kernel c lands at row c, column c of a
// channels x channels matrix of kernels, and the rest stays zero. With 3 channels and 9 taps,
// kernel 1 starts at (1 * 3 + 1) * 9 = 36 of 81 floats.
std::vector<float> DiagonalWeights(const ConvolutionShape& shape, const float* values) {
  const int64_t channels = shape.groups;
  const int64_t taps = shape.window.Taps();
  std::vector<float> dense(channels * channels * taps);
  for (int64_t c = 0; c < channels; ++c) {
    std::copy_n(values + c * taps, taps, &dense[(c * channels + c) * taps]);
  }
  return dense;
}

bool IsFast(const dnnl::primitive_desc_base& descriptor) {
  // An empty descriptor has no implementation to ask for a name.
  if (!descriptor) return false;
  // Judged by the start of the name alone, so "brgconv" passes while "ref" and "gemm:jit" do not.
  const std::string_view name = descriptor.impl_info_str();
  return name.starts_with("jit") || name.starts_with("br");
}

namespace {

ConvolutionPlan ChoosePlan(const ConvolutionShape& shape, const Desc& source,
                           const dnnl::primitive_attr& attributes, const dnnl::engine& engine) {
  RequireShape(source.dims() == shape.in, "a blob does not have the declared shape");
  const auto describe = [&](const ConvolutionShape& variant, Format from = Format::any,
                            Format to = Format::any) {
    return Describe(variant, from, to, attributes, engine);
  };
  const auto padded = [&] {
    return ConvolutionPlan{.descriptor = describe(WithPaddedSource(shape)), .paddedSource = true};
  };

  // Spares the kernels the rare case of a window that covers nothing but padding.
  if (shape.window.LeavesSource()) return padded();

  // An image is read where it lies, if the channel blocks that this yields are full. For a
  // depthwise kernel it would first have to be interleaved, which costs more than multiplying by
  // the zeros of a dense one.
  if (shape.in[1] <= kImageChannels && source == FloatDesc(shape.in, Format::nchw)) {
    // The blocks of the result must be full unless the kernel is depthwise: 3 channels to 32
    // qualify, 3 to 24 do not.
    const bool diagonal = shape.IsDepthwise();
    if (diagonal || shape.out[1] % kBlock == 0) {
      const Descriptor direct = describe(diagonal ? AsDense(shape) : shape, Format::nchw);
      if (IsFast(direct)) return {.descriptor = direct, .diagonalWeights = diagonal};
    }
  }

  // Channel blocks are kept for as long as their kernels have several pixels to work on.
  if (shape.out[2] * shape.out[3] > 1 && source == FloatDesc(shape.in, Format::nChw16c)) {
    // Pins both ends to the blocked format, so the source needs no reordering.
    const Descriptor blocked = describe(shape, Format::nChw16c, Format::nChw16c);
    if (IsFast(blocked)) return {.descriptor = blocked};
  }

  const Descriptor preferred = describe(shape);
  // Some kernels turn down wide padding, as a large dilation brings it.
  if (!IsFast(preferred) && shape.window.Padded(shape.in) != shape.in) {
    // Padding beforehand is worth it only if it gains a fast kernel; otherwise the preferred
    // descriptor stands, even if slow or empty.
    if (ConvolutionPlan plan = padded(); IsFast(plan.descriptor)) return plan;
  }
  return {.descriptor = preferred};
}

// Source and result both stay in the given layout, so only padding and a dense kernel are left to
// choose.
ConvolutionPlan ChoosePlanIn(Format layout, const ConvolutionShape& shape,
                             const dnnl::primitive_attr& attributes, const dnnl::engine& engine) {
  const auto describe = [&](const ConvolutionShape& variant) {
    return Describe(variant, layout, layout, attributes, engine);
  };
  const auto padded = [&] {
    return ConvolutionPlan{.descriptor = describe(WithPaddedSource(shape)), .paddedSource = true};
  };
  if (shape.window.LeavesSource()) return padded();

  // The depthwise kernels interleave so few channels poorly; the zeros of a dense kernel cost less.
  if (shape.IsDepthwise() && shape.in[1] <= kImageChannels) {
    if (const Descriptor dense = describe(AsDense(shape)); IsFast(dense)) {
      return {.descriptor = dense, .diagonalWeights = true};
    }
  }
  const Descriptor preferred = describe(shape);
  if (!IsFast(preferred) && shape.window.Padded(shape.in) != shape.in) {
    if (ConvolutionPlan plan = padded(); IsFast(plan.descriptor)) return plan;
  }
  return {.descriptor = preferred};
}

}  // namespace

ConvolutionPlan PlanConvolution(const ConvolutionShape& shape, const Desc& source,
                                const dnnl::primitive_attr& attributes,
                                const dnnl::engine& engine) {
  Dims firstTaps;
  const ConvolutionShape live = WithLiveTaps(shape, firstTaps);
  ConvolutionPlan plan = ChoosePlan(live, source, attributes, engine);
  // This is the shape before any padding or densifying, so the descriptor's dimensions may differ
  // from it; the flags tell how.
  plan.shape = live;
  plan.firstTaps = std::move(firstTaps);
  plan.givenKernel = shape.window.kernel;
  return plan;
}

ConvolutionPlan PlanConvolutionIn(Format layout, const ConvolutionShape& shape,
                                  const dnnl::primitive_attr& attributes,
                                  const dnnl::engine& engine) {
  Dims firstTaps;
  const ConvolutionShape live = WithLiveTaps(shape, firstTaps);
  ConvolutionPlan plan = ChoosePlanIn(layout, live, attributes, engine);
  plan.shape = live;
  plan.firstTaps = std::move(firstTaps);
  plan.givenKernel = shape.window.kernel;
  return plan;
}

std::vector<float> PlannedWeights(const ConvolutionPlan& plan, const ConvolutionShape& given,
                                  const float* values) {
  std::vector<float> kept;
  // A different kernel size means that taps were dropped, so the weights are thinned out before
  // they may be spread along the diagonal. From here on values points into kept.
  if (plan.shape.window.kernel != given.window.kernel) {
    kept = KeptTaps(given, plan.shape, plan.firstTaps, values);
    values = kept.data();
  }
  if (plan.diagonalWeights) return DiagonalWeights(plan.shape, values);
  // Still empty when no taps were dropped, and then the weights are copied as given.
  if (kept.empty()) kept.assign(values, values + DimsElementCount(given.WeightDims()));
  return kept;
}

}  // namespace ns_qim
