// Resize and Upsample as the library's resampling, for the modes in which it computes what the
// standard does: its linear mode is the half-pixel one with edges clamped, and its nearest mode,
// for whole factors of enlargement, takes pixel floor(x / factor), which several of the
// standard's combinations of coordinates and rounding come to. The library scales by the ratio of
// the sizes, so a scale that the output size does not equal exactly is declined too.
#include <string>
#include <vector>

#include "runtime/dnnl/claims.h"
#include "runtime/dnnl/convolution_step.h"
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
  const bool upsample = context.OpType() == "Upsample";
  const std::string mode = context.String("mode", "nearest");
  const std::string coordinates =
      upsample ? "asymmetric" : context.String("coordinate_transformation_mode", "half_pixel");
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
        upsample ? "floor" : context.String("nearest_mode", "round_prefer_floor");
    const bool rounds = rounding == "round_prefer_floor" || rounding == "round_prefer_ceil";
    if ((halfPixel && rounds) || (coordinates == "asymmetric" && rounding == "floor")) {
      return {dnnl::algorithm::resampling_nearest, true};
    }
  }
  PrepareContext::Refuse("mode '" + mode + "' with coordinates '" + coordinates +
                         "' is left to the plain operator");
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
  if (mode.algorithm == dnnl::algorithm::resampling_linear && SuitsLinearResize(in)) {
    return LinearResizeStep(context, in, out);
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
