// Max and average pooling over one or two spatial axes, and their global forms, channels last.
#include "runtime/xnnpack/channel_means.h"
#include "runtime/xnnpack/claims.h"
#include "runtime/xnnpack/primitive.h"
#include "runtime/xnnpack/window.h"

namespace ns_qim::runtime::xnnpack {
namespace {

// A pooling node's window, with ceil_mode turned into padding at the end: XNNPACK counts only
// the windows that fit. Null where a window would start past the input, for which conventions
// differ on whether it exists.
std::optional<PlaneWindow> PoolingWindow(const PrepareContext& context) {
  const Shape& input = context.Input(0).shape;
  if (input.size() != 3 && input.size() != 4) return std::nullopt;
  std::optional<PlaneWindow> window =
      ReadPlaneWindow(context, std::span<const int64_t>(input).subspan(2), {});
  if (!window) return std::nullopt;
  const int64_t ceilMode = context.Int("ceil_mode", 0);
  if (ceilMode != 0 && ceilMode != 1) return std::nullopt;
  for (PlaneAxis& axis : *window) {
    const int64_t room = axis.input + axis.padBegin + axis.padEnd - axis.Span();
    const int64_t outputs = (ceilMode ? room + axis.stride - 1 : room) / axis.stride + 1;
    const int64_t extra = (outputs - 1) * axis.stride - room;
    if (extra > 0) axis.padEnd += extra;
    if (axis.padBegin >= axis.Span() || (outputs - 1) * axis.stride - axis.padBegin >= axis.input) {
      return std::nullopt;
    }
  }
  return window;
}

bool Padded(const PlaneWindow& window) {
  for (const PlaneAxis& axis : window) {
    if (axis.padBegin || axis.padEnd) return true;
  }
  return false;
}

size_t OutputCount(const Shape& input, const PlaneWindow& window) {
  return static_cast<size_t>(input[0] * input[1] * window[0].Output() * window[1].Output());
}

Extents ExtentsOf(const Shape& input, const PlaneWindow& window) {
  return {.batch = static_cast<size_t>(input[0]),
          .height = static_cast<size_t>(window[0].input),
          .width = static_cast<size_t>(window[1].input)};
}

xnn_status BindMaxPooling(xnn_operator_t op, const Extents& extents,
                          std::span<const TensorView> inputs, std::span<const TensorView> outputs) {
  return xnn_setup_max_pooling2d_nhwc_f32(op, extents.batch, extents.height, extents.width,
                                          inputs[0].Data<const float>(), outputs[0].Data<float>(),
                                          nullptr);
}

xnn_status BindAveragePooling(xnn_operator_t op, const Extents& extents,
                              std::span<const TensorView> inputs,
                              std::span<const TensorView> outputs) {
  return xnn_setup_average_pooling2d_nhwc_f32(op, extents.batch, extents.height, extents.width,
                                              inputs[0].Data<const float>(),
                                              outputs[0].Data<float>(), nullptr);
}

std::unique_ptr<Step> ChannelsLast(PrepareContext& context, std::unique_ptr<Step> step) {
  if (!step) return nullptr;
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return step;
}

bool Claimable(const PrepareContext& context) {
  return Ready() && FloatInputs(context) && !AllInputsConstant(context) &&
         context.OutputCount() == 1;
}

std::unique_ptr<Step> MaxPoolingStep(PrepareContext& context, const PlaneWindow& window) {
  const Shape& input = context.Input(0).shape;
  const auto& [rows, columns] = window;
  if (!TableFits(input[0] * rows.Output() * columns.Output(), rows.kernel * columns.kernel)) {
    return nullptr;
  }
  const size_t channels = static_cast<size_t>(input[1]);
  xnn_operator_t op = nullptr;
  const xnn_status status = xnn_create_max_pooling2d_nhwc_f32(
      rows.padBegin, columns.padEnd, rows.padEnd, columns.padBegin, rows.kernel, columns.kernel,
      rows.stride, columns.stride, rows.dilation, columns.dilation, channels, channels, channels,
      -kUnbounded, kUnbounded, 0, &op);
  return ChannelsLast(
      context, BoundStep(Created(status, op), BindMaxPooling, ExtentsOf(input, window),
                         static_cast<size_t>(ElementCount(input)), OutputCount(input, window)));
}

// Channel means of our own: XNNPACK's sum a map in passes of a few pixels through a buffer, which
// costs more than the sums themselves.
class GlobalAverageStep final : public Step {
 public:
  GlobalAverageStep(int64_t batch, int64_t pixels, int64_t channels)
      : batch(batch), pixels(pixels), channels(channels) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const float* input = inputs[0].Data<const float>();
    float* output = outputs[0].Data<float>();
    for (int64_t n = 0; n < batch; ++n) {
      ChannelMeans(input + n * pixels * channels, pixels, channels, output + n * channels);
    }
  }

 private:
  int64_t batch, pixels, channels;
};

}  // namespace

// A dilated window that reaches into the padding makes XNNPACK read outside the input.
std::unique_ptr<Step> ClaimMaxPool(PrepareContext& context) {
  if (!Claimable(context)) return nullptr;
  const std::optional<PlaneWindow> window = PoolingWindow(context);
  if (!window) return nullptr;
  for (const PlaneAxis& axis : *window) {
    if (axis.dilation > 1 && (axis.padBegin || axis.padEnd)) return nullptr;
  }
  return MaxPoolingStep(context, *window);
}

// XNNPACK divides by the elements of the input in each window, never by the padding.
std::unique_ptr<Step> ClaimAveragePool(PrepareContext& context) {
  if (!Claimable(context) || context.FindAttribute("dilations")) return nullptr;
  const std::optional<PlaneWindow> window = PoolingWindow(context);
  if (!window) return nullptr;
  const int64_t includePadding = context.Int("count_include_pad", 0);
  if (includePadding != 0 && (includePadding != 1 || Padded(*window))) return nullptr;

  const Shape& input = context.Input(0).shape;
  const auto& [rows, columns] = *window;
  if (!TableFits(input[0] * rows.Output() * columns.Output(), rows.kernel * columns.kernel)) {
    return nullptr;
  }
  const size_t channels = static_cast<size_t>(input[1]);
  // XNNPACK sums a wide window in passes of a few taps, each over a table of pointers and a
  // buffer of partial sums; over a single vector of channels, or less, as a mask is pooled, that
  // costs twice what the plain operator's walk over the rows does. Windows that tile the plane
  // go to rows of our own, others to the plain operator.
  constexpr size_t kFewChannels = 4;
  constexpr int64_t kOnePassTaps = 9;
  if (channels < kFewChannels && rows.kernel * columns.kernel > kOnePassTaps) {
    return ClaimTiledAverage(context, *window);
  }
  xnn_operator_t op = nullptr;
  const xnn_status status = xnn_create_average_pooling2d_nhwc_f32(
      rows.padBegin, columns.padEnd, rows.padEnd, columns.padBegin, rows.kernel, columns.kernel,
      rows.stride, columns.stride, channels, channels, channels, -kUnbounded, kUnbounded, 0, &op);
  return ChannelsLast(
      context, BoundStep(Created(status, op), BindAveragePooling, ExtentsOf(input, *window),
                         static_cast<size_t>(ElementCount(input)), OutputCount(input, *window)));
}

// Over every spatial axis, whatever the rank: channels last, those axes are one run of pixels.
std::unique_ptr<Step> ClaimGlobalAveragePool(PrepareContext& context) {
  if (!Claimable(context)) return nullptr;
  const Shape& input = context.Input(0).shape;
  if (input.size() < 3) return nullptr;
  const int64_t pixels = static_cast<int64_t>(CountFrom(input, 2));
  if (pixels == 0) return nullptr;
  return ChannelsLast(context, std::make_unique<GlobalAverageStep>(input[0], pixels, input[1]));
}

// As one window over the whole input.
std::unique_ptr<Step> ClaimGlobalMaxPool(PrepareContext& context) {
  if (!Claimable(context)) return nullptr;
  const Shape& input = context.Input(0).shape;
  if (input.size() != 3 && input.size() != 4) return nullptr;
  PlaneWindow window;
  window[1].input = window[1].kernel = input.back();
  if (input.size() == 4) window[0].input = window[0].kernel = input[2];
  return MaxPoolingStep(context, window);
}

}  // namespace ns_qim::runtime::xnnpack
