// MaxPool, AveragePool and the global pools, as the library's pooling. Global average pooling
// goes there too rather than to the reduction primitive, which takes many times as long; a dense
// maximum over images runs as plain code over channels last.
#include <algorithm>
#include <optional>
#include <string>

#include "runtime/dnnl/claims.h"
#include "runtime/dnnl/convolution_step.h"
#include "runtime/dnnl/node_window.h"
#include "runtime/dnnl/tile_average.h"
#include "runtime/dnnl/window_maximum.h"

namespace ns_qim::runtime {
namespace {

Dims DimsOf(const Shape& shape) { return {shape.begin(), shape.end()}; }

struct Pooling {
  Dims in;
  Dims out;
  DnnlWindow window{};
  dnnl::algorithm algorithm = dnnl::algorithm::pooling_max;
};

// With ceil_mode the last window may reach past the padding. Such a window sees only what lies
// inside, so it is the same as more padding at the end, which no window covers alone.
void FitCeiling(Pooling& pooling) {
  DnnlWindow& window = pooling.window;
  for (size_t axis = 0; axis < window.Rank(); ++axis) {
    const int64_t reach = (pooling.out[2 + axis] - 1) * window.strides[axis] + window.Extent(axis);
    const int64_t padded = pooling.in[2 + axis] + window.padsBegin[axis] + window.padsEnd[axis];
    window.padsEnd[axis] += std::max<int64_t>(0, reach - padded);
  }
}

Pooling Read(const PrepareContext& context) {
  const ValueInfo& input = context.Input(0);
  const size_t rank = input.shape.size();
  if (input.type != DataType::FLOAT || rank < 3 || rank > 5) {
    PrepareContext::Refuse("only FLOAT pooling over 1 to 3 spatial axes is claimed");
  }
  if (context.OutputCount() > 1) PrepareContext::Refuse("the indices of a maximum are not claimed");
  Pooling pooling{.in = DimsOf(input.shape), .out = DimsOf(context.DeclaredShape(0))};
  const std::string_view op = context.OpType();
  if (op == "GlobalAveragePool" || op == "GlobalMaxPool") {
    const Dims spatial(pooling.in.begin() + 2, pooling.in.end());
    pooling.window = {.kernel = spatial,
                      .strides = Dims(rank - 2, 1),
                      .dilations = Dims(rank - 2, 1),
                      .padsBegin = Dims(rank - 2, 0),
                      .padsEnd = Dims(rank - 2, 0)};
    pooling.algorithm = op == "GlobalMaxPool" ? dnnl::algorithm::pooling_max
                                              : dnnl::algorithm::pooling_avg_exclude_padding;
  } else {
    pooling.window = NodeWindow(context, input.shape, {});
    const bool ceiling = context.Int("ceil_mode", 0) != 0;
    if (op == "MaxPool") {
      pooling.algorithm = dnnl::algorithm::pooling_max;
    } else if (std::ranges::any_of(pooling.window.dilations, [](auto d) { return d != 1; })) {
      // The library's divisor under dilation is not the plain operator's.
      PrepareContext::Refuse("a dilated average is left to the plain operator");
    } else if (context.Int("count_include_pad", 0) == 0) {
      pooling.algorithm = dnnl::algorithm::pooling_avg_exclude_padding;
    } else if (ceiling) {
      // The divisor would count the room past the padding, which the plain operator does not.
      PrepareContext::Refuse("count_include_pad with ceil_mode is left to the plain operator");
    } else {
      pooling.algorithm = dnnl::algorithm::pooling_avg_include_padding;
    }
    if (ceiling) FitCeiling(pooling);
  }
  pooling.window.Fit(pooling.in, pooling.out);
  RequireShape(pooling.in[1] == pooling.out[1], "pooling keeps the channels");
  if (pooling.window.LeavesSource()) {
    PrepareContext::Refuse("a window that sees only padding is left to the plain operator");
  }
  return pooling;
}

// The maximum over a window of images that lie channels last, a window of channels at a time.
class MaxOverWindows {
 public:
  explicit MaxOverWindows(const Pooling& pooling)
      : channels(pooling.in[1]),
        height(pooling.in[2]),
        width(pooling.in[3]),
        outHeight(pooling.out[2]),
        outWidth(pooling.out[3]),
        images(pooling.in[0]),
        window(pooling.window) {}

  void operator()(const float* in, float* out) const {
    for (int64_t n = 0; n < images; ++n, in += height * width * channels) {
      for (int64_t oy = 0; oy < outHeight; ++oy) {
        const int64_t y0 = std::max<int64_t>(0, oy * window.strides[0] - window.padsBegin[0]);
        const int64_t y1 =
            std::min(height, oy * window.strides[0] - window.padsBegin[0] + window.kernel[0]);
        for (int64_t ox = 0; ox < outWidth; ++ox, out += channels) {
          const int64_t x0 = std::max<int64_t>(0, ox * window.strides[1] - window.padsBegin[1]);
          const int64_t x1 =
              std::min(width, ox * window.strides[1] - window.padsBegin[1] + window.kernel[1]);
          maximum(in + (y0 * width + x0) * channels, y1 - y0, x1 - x0, width * channels, channels,
                  out);
        }
      }
    }
  }

 private:
  int64_t channels, height, width, outHeight, outWidth, images;
  DnnlWindow window;
  WindowMaximum maximum = ChooseWindowMaximum();
};

// oneDNN's kernel for a dense maximum over images takes some six times as long as a plain loop
// over rows of channels, which the compiler turns into vector code.
bool PlainMaximum(const Pooling& pooling) {
  return pooling.algorithm == dnnl::algorithm::pooling_max && pooling.window.Rank() == 2 &&
         pooling.window.dilations == Dims{1, 1};
}

// An average over windows side by side, none of them padded, or over the whole image.
std::optional<TileGeometry> Tiles(const Pooling& pooling) {
  const bool average = pooling.algorithm == dnnl::algorithm::pooling_avg_exclude_padding ||
                       pooling.algorithm == dnnl::algorithm::pooling_avg_include_padding;
  const DnnlWindow& window = pooling.window;
  const bool whole = window.Rank() == 2 && pooling.out[2] == 1 && pooling.out[3] == 1;
  const bool sideBySide = window.kernel == window.strides || whole;
  if (!average || window.Rank() != 2 || !sideBySide || !HasTileAverage()) return std::nullopt;
  for (size_t axis = 0; axis < 2; ++axis) {
    const bool inside = pooling.out[2 + axis] * window.kernel[axis] <= pooling.in[2 + axis];
    if (window.padsBegin[axis] != 0 || window.padsEnd[axis] != 0 || !inside) return std::nullopt;
  }
  return TileGeometry{.images = pooling.in[0],
                      .height = pooling.in[2],
                      .width = pooling.in[3],
                      .channels = pooling.in[1],
                      .kernelHeight = window.kernel[0],
                      .kernelWidth = window.kernel[1],
                      .outHeight = pooling.out[2],
                      .outWidth = pooling.out[3]};
}

std::unique_ptr<Step> Claim(PrepareContext& context) {
  const Pooling pooling = Read(context);
  if (const std::optional<TileGeometry> tiles = Tiles(pooling)) {
    return TileAverageStep(*tiles, context);
  }
  if (PlainMaximum(pooling)) {
    StepBuilder builder;
    builder.AddPlain({InputPlace(0), OutputPlace(0)}, [maximum = MaxOverWindows(pooling)](
                                                          std::span<std::byte* const> places) {
      maximum(reinterpret_cast<const float*>(places[0]), reinterpret_cast<float*>(places[1]));
    });
    context.SetInputLayout(0, Layout::CHANNELS_LAST);
    context.SetOutputLayout(0, Layout::CHANNELS_LAST);
    return builder.Build(context);
  }
  const Format layout = ChannelsLastFormat(pooling.in.size());
  const DnnlWindow& window = pooling.window;
  const dnnl::pooling_v2_forward::primitive_desc descriptor(
      {dnnl::prop_kind::forward_inference, pooling.algorithm, FloatDesc(pooling.in, layout),
       FloatDesc(pooling.out, layout), window.strides, window.kernel, window.Gaps(),
       window.padsBegin, window.padsEnd},
      PrimitiveContext::Attributes(), SharedEngine(), /*allow_empty=*/true);
  return SinglePrimitiveStep(context, descriptor, Layout::CHANNELS_LAST);
}

}  // namespace

std::unique_ptr<Step> ClaimPooling(PrepareContext& context) {
  return ClaimWithLibrary(context, Claim);
}

}  // namespace ns_qim::runtime
