// Resize and Upsample as the library's resampling, for the modes in which it computes what the
// standard does: its linear mode is the half-pixel one with edges clamped, and its nearest mode,
// for whole factors of enlargement, takes pixel floor(x / factor), which several of the
// standard's combinations of coordinates and rounding come to. The library scales by the ratio of
// the sizes, so a scale that the output size does not equal exactly is declined too.
#include <string>
#include <vector>

#include "runtime/dnnl/bilinear.h"
#include "runtime/dnnl/claims.h"
#include "runtime/dnnl/convolution_step.h"
#include "runtime/dnnl/doubling_resize.h"
#include "runtime/dnnl/linear_resize.h"
#include "runtime/dnnl/node_window.h"

namespace ns_qim::runtime {
namespace {

// The scales given for each axis, or none where sizes are given instead.
std::vector<float> GivenScales(const PrepareContext& context) {
  const bool upsample = context.OpType() == "Upsample";
  if (upsample && context.Opset() < 9) return context.Floats("scales");
  const size_t input = upsample || context.Opset() < 11 ? 1 : 2;
  if (!context.HasInput(input)) return {};
  const Tensor& scales = context.ConstantInput(input);
  if (scales.type != DataType::FLOAT) PrepareContext::Refuse("scales are not FLOAT");
  return {scales.Data<float>(), scales.Data<float>() + scales.Count()};
}

struct Mode {
  dnnl::algorithm algorithm;
  bool wholeFactors;  // Only enlargement by whole numbers computes the same.
};

Mode ModeOf(const PrepareContext& context, const Shape& out) {
  // Upsample, and Resize before opset 11, know only asymmetric coordinates rounded down.
  const bool early = context.OpType() == "Upsample" || context.Opset() < 11;
  const std::string mode = context.String("mode", "nearest");
  const std::string coordinates =
      early ? "asymmetric" : context.String("coordinate_transformation_mode", "half_pixel");
  const bool halfPixel = coordinates == "half_pixel" || coordinates == "pytorch_half_pixel";
  if (mode == "linear") {
    // PyTorch's variant puts a single output pixel on the first input pixel.
    bool single = false;
    for (size_t axis = 2; axis < out.size(); ++axis) single = single || out[axis] == 1;
    if (halfPixel && !(coordinates == "pytorch_half_pixel" && single)) {
      return {dnnl::algorithm::resampling_linear, false};
    }
  } else if (mode == "nearest") {
    const std::string rounding =
        early ? "floor" : context.String("nearest_mode", "round_prefer_floor");
    const bool rounds = rounding == "round_prefer_floor" || rounding == "round_prefer_ceil";
    if ((halfPixel && rounds) || (coordinates == "asymmetric" && rounding == "floor")) {
      return {dnnl::algorithm::resampling_nearest, true};
    }
  }
  PrepareContext::Refuse("mode '" + mode + "' with coordinates '" + coordinates +
                         "' is left to the plain operator");
}

std::unique_ptr<Step> ClaimBilinear(PrepareContext& context, const Shape& in, const Shape& out) {
  BilinearGeometry geometry{.batch = in[0],
                            .channels = in[1],
                            .inHeight = in[2],
                            .inWidth = in[3],
                            .rows = BilinearTaps(in[2], out[2]),
                            .columns = BilinearTaps(in[3], out[3])};
  StepBuilder builder;
  const size_t scratch = BilinearScratchBytes(geometry);
  builder.AddPlain({InputPlace(0), OutputPlace(0), builder.Scratch(scratch)},
                   [geometry = std::move(geometry)](std::span<std::byte* const> addresses) {
                     RunBilinear(geometry, reinterpret_cast<const float*>(addresses[0]),
                                 reinterpret_cast<float*>(addresses[1]),
                                 reinterpret_cast<float*>(addresses[2]));
                   });
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return builder.Build(context);
}

std::unique_ptr<Step> Claim(PrepareContext& context) {
  const ValueInfo& input = context.Input(0);
  const Shape& in = input.shape;
  const Shape out = context.DeclaredShape(0);
  if (input.type != DataType::FLOAT || in.size() < 3 || in.size() > 5 || out.size() != in.size()) {
    PrepareContext::Refuse("only FLOAT images of 1 to 3 spatial axes are claimed");
  }
  const bool keepsRatio = context.String("keep_aspect_ratio_policy", "stretch") != "stretch";
  if (context.Opset() >= 18 && (keepsRatio || context.Int("antialias", 0) != 0)) {
    PrepareContext::Refuse("antialias and kept aspect ratios are left to the plain operator");
  }
  const Mode mode = ModeOf(context, out);
  const std::vector<float> scales = GivenScales(context);
  if (!scales.empty() && scales.size() != in.size()) PrepareContext::Refuse("too few scales");
  for (size_t axis = 0; axis < in.size(); ++axis) {
    const bool resizesBatchOrChannels = axis < 2 && out[axis] != in[axis];
    const bool exact = scales.empty() ||
                       static_cast<float>(out[axis]) / static_cast<float>(in[axis]) == scales[axis];
    if (resizesBatchOrChannels || !exact) {
      PrepareContext::Refuse("a scale that the sizes do not give is left to the plain operator");
    }
    if (axis >= 2 && mode.wholeFactors && out[axis] % in[axis] != 0) {
      PrepareContext::Refuse("nearest resizing by a fraction is left to the plain operator");
    }
  }
  // An exact doubling has a step of its own, which a gated sum after it can take in.
  const bool doubles = in.size() == 4 && out[2] == 2 * in[2] && out[3] == 2 * in[3];
  if (mode.algorithm == dnnl::algorithm::resampling_linear && doubles && HasDoublingResize()) {
    return DoublingResizeStep({.images = in[0], .height = in[2], .width = in[3], .channels = in[1]},
                              context);
  }
  // Few channels fill little of a vector a pixel, so those images are interpolated along whole
  // rows, once for each source row; wider pixels are mixed a pixel at a time in vectors. Timed on
  // one AVX2 core, 2 channels enlarged from 18 x 32 to 144 x 256 took 38 us by rows and 147 by
  // pixels, 128 channels doubled from 9 x 16 took 22 by rows and 16 by pixels.
  if (mode.algorithm == dnnl::algorithm::resampling_linear && SuitsLinearResize(in)) {
    return LinearResizeStep(context, in, out);
  }
  if (mode.algorithm == dnnl::algorithm::resampling_linear && in.size() == 4 && HasBilinear()) {
    return ClaimBilinear(context, in, out);
  }
  const Format layout = ChannelsLastFormat(in.size());
  const dnnl::resampling_forward::primitive_desc descriptor(
      {dnnl::prop_kind::forward_inference, mode.algorithm,
       FloatDesc(Dims(in.begin(), in.end()), layout),
       FloatDesc(Dims(out.begin(), out.end()), layout)},
      PrimitiveContext::Attributes(), SharedEngine(), /*allow_empty=*/true);
  return SinglePrimitiveStep(context, descriptor, Layout::CHANNELS_LAST);
}

}  // namespace

std::unique_ptr<Step> ClaimResize(PrepareContext& context) {
  return ClaimWithLibrary(context, Claim);
}

}  // namespace ns_qim::runtime
