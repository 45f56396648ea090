// Bilinear Resize and Upsample of the two spatial axes, and DepthToSpace, channels last.
#include <optional>
#include <string>
#include <vector>

#include "runtime/xnnpack/claims.h"
#include "runtime/xnnpack/primitive.h"

namespace ns_qim::runtime::xnnpack {
namespace {

// Turns resize and depth-to-space nodes into steps that run XNNPACK operators. A claim function
// checks the node's type, shape and attributes and returns null to decline it; otherwise it
// creates the operator and gives it, with its extents and a Bind function, to BoundStep. The Bind
// functions later hand those extents and the tensors' data to XNNPACK. Shapes are read as batch,
// channels, height, width, although the data itself lies channels last.
xnn_status BindResize(xnn_operator_t op, const Extents& extents, std::span<const TensorView> inputs,
                      std::span<const TensorView> outputs) {
  return xnn_setup_resize_bilinear2d_nhwc_f32(
      op, extents.batch, extents.height, extents.width, extents.outputHeight, extents.outputWidth,
      inputs[0].Data<const float>(), outputs[0].Data<float>(), nullptr);
}

xnn_status BindDepthToSpace(xnn_operator_t op, const Extents& extents,
                            std::span<const TensorView> inputs,
                            std::span<const TensorView> outputs) {
  return xnn_setup_depth_to_space_nhwc_x32(op, extents.batch, extents.height, extents.width,
                                           inputs[0].data, outputs[0].data, nullptr);
}

std::unique_ptr<Step> ChannelsLast(PrepareContext& context, std::unique_ptr<Step> step) {
  // The layouts are recorded only once a step exists, so a failed creation leaves them as they
  // were.
  if (!step) return nullptr;
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return step;
}

// What a resizing node asks for: output extents, and scales where it gives them.
struct Resizing {
  std::string mode;
  std::string coordinates;
  Shape output;
  std::vector<float> scales;  // Empty where the node gives the output extents instead.
};

std::vector<float> Floats(const Tensor& values) {
  return {values.Data<float>(), values.Data<float>() + values.Count()};
}

// Upsample, and Resize before opset 11, take scales alone and map coordinates asymmetrically.
std::optional<Resizing> ReadResizing(const PrepareContext& context) {
  const Shape& input = context.Input(0).shape;
  const bool early = context.OpType() == "Upsample" || context.Opset() < 11;
  const bool keepsRatio = context.String("keep_aspect_ratio_policy", "stretch") != "stretch";
  // Both attributes date from opset 18 and change the result in ways the operator is never told
  // of: one alters the output extents, the other the filter.
  if (context.Opset() >= 18 && (keepsRatio || context.Int("antialias", 0) != 0)) {
    return std::nullopt;
  }
  Resizing resizing;
  resizing.mode = context.String("mode", "nearest");
  resizing.coordinates =
      early ? "asymmetric" : context.String("coordinate_transformation_mode", "half_pixel");
  // From opset 11 a Resize has its region of interest at input 1, which moves scales to 2 and
  // sizes to 3.
  const size_t scalesInput = early ? 1 : 2;
  // An empty scales tensor counts as absent, so a node that gives sizes goes on to the code for
  // them below.
  if (const Tensor* scales = Constant(context, scalesInput); scales && scales->Count() > 0) {
    if (scales->type != DataType::FLOAT) return std::nullopt;
    resizing.scales = Floats(*scales);
  } else if (const Attribute* attribute = context.FindAttribute("scales"); early && attribute) {
    resizing.scales = attribute->floats;
  }
  if (!resizing.scales.empty()) {
    if (resizing.scales.size() != input.size()) return std::nullopt;
    for (size_t i = 0; i < input.size(); ++i) {
      // With an extent of 4, a scale of 1.5 gives 6 and passes; with 5 it gives 7.5 and the node
      // is declined.
      const double extent = static_cast<double>(input[i]) * resizing.scales[i];
      // Only where the scale gives the extent exactly is it the ratio of the extents, which is
      // all that XNNPACK knows of.
      if (extent != static_cast<double>(static_cast<int64_t>(extent))) return std::nullopt;
      resizing.output.push_back(static_cast<int64_t>(extent));
    }
    return resizing;
  }
  if (early || !context.HasInput(3)) return std::nullopt;
  const Tensor* sizes = Constant(context, 3);
  if (!sizes || sizes->type != DataType::INT64 || sizes->Count() != int64_t(input.size())) {
    return std::nullopt;
  }
  resizing.output.assign(sizes->Data<int64_t>(), sizes->Data<int64_t>() + sizes->Count());
  return resizing;
}

// XNNPACK's three mappings of coordinates, as the node names them.
std::optional<uint32_t> CoordinateFlags(const Resizing& resizing) {
  // Needs four output extents, which ClaimResize ensures by checking the input's rank first. One
  // flag serves both axes, so a single pixel on either counts. From four pixels to one, half_pixel
  // samples at 0.5 * 4 - 0.5 = 1.5, but pytorch_half_pixel at 0.
  const bool single = resizing.output[2] == 1 || resizing.output[3] == 1;
  if (resizing.coordinates == "half_pixel") return 0;
  // Only an output of one pixel tells these two from the ones above.
  if (resizing.coordinates == "pytorch_half_pixel" && !single) return 0;
  // The step between samples is (input - 1) / (output - 1), so 3 pixels to 5 gives 0.5; an output
  // of one would divide by zero.
  if (resizing.coordinates == "align_corners" && !single) return XNN_FLAG_ALIGN_CORNERS;
  if (resizing.coordinates == "asymmetric") return XNN_FLAG_TENSORFLOW_LEGACY_MODE;
  return std::nullopt;
}

}  // namespace

std::unique_ptr<Step> ClaimResize(PrepareContext& context) {
  if (!Ready() || !context.HasInput(0) || context.Input(0).type != DataType::FLOAT ||
      context.Input(0).constant) {
    return nullptr;
  }
  const Shape& input = context.Input(0).shape;
  if (input.size() != 4 || ElementCount(input) <= 0) return nullptr;
  const std::optional<Resizing> resizing = ReadResizing(context);
  // "linear" over four axes is bilinear only while batch and channels keep their extents, so a
  // node that scales either is declined.
  if (!resizing || (resizing->mode != "linear" && resizing->mode != "bilinear") ||
      resizing->output[0] != input[0] || resizing->output[1] != input[1] ||
      resizing->output[2] < 1 || resizing->output[3] < 1) {
    return nullptr;
  }
  const std::optional<uint32_t> flags = CoordinateFlags(*resizing);
  if (!flags || !TableFits(input[0] * resizing->output[2] * resizing->output[3], 4)) {
    return nullptr;
  }

  // Zero flags mean half-pixel mapping, the only one offered to the doubling step. If that
  // declines, the general operator below takes the node.
  if (*flags == 0) {
    if (std::unique_ptr<Step> doubled = ClaimDoublingResize(context, input, resizing->output)) {
      return doubled;
    }
  }
  const size_t channels = static_cast<size_t>(input[1]);
  xnn_operator_t op = nullptr;
  // Channels also serve as both pixel strides, so pixels lie without gaps.
  const xnn_status status =
      xnn_create_resize_bilinear2d_nhwc_f32(channels, channels, channels, *flags, &op);
  const Extents extents{.batch = static_cast<size_t>(input[0]),
                        .height = static_cast<size_t>(input[2]),
                        .width = static_cast<size_t>(input[3]),
                        .outputHeight = static_cast<size_t>(resizing->output[2]),
                        .outputWidth = static_cast<size_t>(resizing->output[3])};
  return ChannelsLast(context, BoundStep(Created(status, op), BindResize, extents,
                                         static_cast<size_t>(ElementCount(input)),
                                         static_cast<size_t>(ElementCount(resizing->output))));
}

// Channels last, depth is split in the order DCR gives.
std::unique_ptr<Step> ClaimDepthToSpace(PrepareContext& context) {
  if (!Ready() || !FloatInputs(context) || AllInputsConstant(context) ||
      context.String("mode", "DCR") != "DCR") {
    return nullptr;
  }
  const Shape& input = context.Input(0).shape;
  const int64_t block = context.Int("blocksize", 0);
  // The order matters: the rank is checked before input[1] is read, and a missing blocksize, read
  // as 0, is declined before the remainder would divide by it. The upper bound keeps the square
  // within 2^30.
  if (input.size() != 4 || block < 1 || block > (1 << 15) || input[1] % (block * block)) {
    return nullptr;
  }
  // With 8 channels and a block of 2, each output pixel gets 2: channels 0 and 1 go to the top
  // left, 2 and 3 to its right.
  const size_t channels = static_cast<size_t>(input[1] / (block * block));
  xnn_operator_t op = nullptr;
  const xnn_status status = xnn_create_depth_to_space_nhwc_x32(
      channels, static_cast<size_t>(input[1]), channels, static_cast<uint32_t>(block), 0, &op);
  // The output extents stay unset, as BindDepthToSpace does not read them.
  const Extents extents{.batch = static_cast<size_t>(input[0]),
                        .height = static_cast<size_t>(input[2]),
                        .width = static_cast<size_t>(input[3])};
  // Values are only moved, so one count serves input and output.
  const size_t count = static_cast<size_t>(ElementCount(input));
  return ChannelsLast(context,
                      BoundStep(Created(status, op), BindDepthToSpace, extents, count, count));
}

}  // namespace ns_qim::runtime::xnnpack
