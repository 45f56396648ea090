// ConvTranspose, by whichever of three equivalent forms runs fastest:
// - a kernel that tiles the output without overlap (kernel == stride, no pads) gives each output
//   pixel exactly one tap: a 1 x 1 convolution to one channel per tap and output channel, whose
//   results a plain copy then puts in their places;
// - a stride of 1 is a convolution with the kernel turned around, padded by the kernel's extent
//   less the given pads;
// - anything else goes to the library's deconvolution.
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "runtime/dnnl/claims.h"
#include "runtime/dnnl/convolution_step.h"
#include "runtime/dnnl/node_window.h"
#include "runtime/dnnl/tap_product.h"

namespace ns_qim::runtime {
namespace {

Dims DimsOf(const Shape& shape) { return {shape.begin(), shape.end()}; }

// X and the result (N, C or M, spatial...), W (C, M / group, kernel...), B (M).
struct Transposed {
  Dims in;
  Dims out;
  DnnlWindow window;  // Over the result, as the library describes a deconvolution.
  Dims outputPadding;
  int64_t groups;
  const float* weights;
  const float* bias;

  int64_t Taps() const { return window.Taps(); }
  int64_t GroupIn() const { return in[1] / groups; }
  int64_t GroupOut() const { return out[1] / groups; }
};

Transposed Read(const PrepareContext& context) {
  const ValueInfo& input = context.Input(0);
  const ValueInfo& weights = context.Input(1);
  const size_t rank = input.shape.size();
  if (input.type != DataType::FLOAT || rank < 3 || rank > 5 || weights.shape.size() != rank) {
    PrepareContext::Refuse("only FLOAT deconvolutions over 1 to 3 spatial axes are claimed");
  }
  if (context.FindAttribute("output_shape") || context.String("auto_pad", "NOTSET") != "NOTSET") {
    PrepareContext::Refuse("output_shape and auto_pad are left to the plain operator");
  }
  const Dims kernel(weights.shape.begin() + 2, weights.shape.end());
  Transposed node{.in = DimsOf(input.shape),
                  .out = DimsOf(context.DeclaredShape(0)),
                  .window = NodeWindow(context, input.shape, kernel, true),
                  .outputPadding = DimsOf(context.Ints("output_padding", Shape(rank - 2, 0))),
                  .groups = context.Int("group", 1),
                  .weights = ConstantFloats(context, 1),
                  .bias = context.HasInput(2) ? ConstantFloats(context, 2) : nullptr};
  if (node.outputPadding.size() != rank - 2) PrepareContext::Refuse("output_padding is too short");
  // The library knows no output padding: it is room at the end that the kernel does not reach,
  // which is the same as that much less padding there.
  DnnlWindow fitted = node.window;
  for (size_t axis = 0; axis < rank - 2; ++axis) {
    fitted.padsEnd[axis] -= node.outputPadding[axis];
    if (node.outputPadding[axis] < 0 || fitted.padsEnd[axis] < 0) {
      PrepareContext::Refuse("output padding beyond the pads is left to the plain operator");
    }
  }
  for (size_t axis = 0; axis < rank - 2; ++axis) {
    const int64_t reach = (node.in[2 + axis] - 1) * fitted.strides[axis] + fitted.Extent(axis);
    RequireShape(node.out[2 + axis] == reach - fitted.padsBegin[axis] - fitted.padsEnd[axis],
                 "the result does not have the shape that the window gives");
  }
  fitted.Fit(node.out, node.in);
  node.window = fitted;
  const int64_t groups = node.groups;
  RequireShape(groups >= 1 && node.in[1] % groups == 0 && node.out[1] % groups == 0,
               "the groups do not divide the channels");
  RequireShape(weights.shape[0] == node.in[1] && weights.shape[1] * groups == node.out[1],
               "the weights do not fit the channels");
  if (node.bias) {
    RequireShape(context.Input(2).shape == Shape{node.out[1]}, "the bias does not fit");
  }
  return node;
}

bool TilesWithoutOverlap(const Transposed& node) {
  const DnnlWindow& window = node.window;
  for (size_t axis = 0; axis < window.Rank(); ++axis) {
    if (window.kernel[axis] != window.strides[axis] || window.padsBegin[axis] != 0 ||
        window.padsEnd[axis] != 0 || (window.kernel[axis] > 1 && window.dilations[axis] != 1)) {
      return false;
    }
  }
  return node.groups == 1;
}

bool HasUnitStride(const Transposed& node) {
  const DnnlWindow& window = node.window;
  for (size_t axis = 0; axis < window.Rank(); ++axis) {
    const int64_t reach = window.Extent(axis) - 1;
    if (window.strides[axis] != 1 || window.padsBegin[axis] > reach ||
        window.padsEnd[axis] > reach) {
      return false;
    }
  }
  return true;
}

template <int64_t kRun>
void CopyRunsOf(const float* from, int64_t fromStride, int64_t count, float* to) {
  for (int64_t x = 0; x < count; ++x) std::copy_n(from + x * fromStride, kRun, to + x * kRun);
}

// Copies `count` runs of `run` floats, `fromStride` apart, to lie one after the other. Short runs
// of a known length are copied in one or two moves each.
void CopyRuns(const float* from, int64_t fromStride, int64_t count, int64_t run, float* to) {
  switch (run) {
    case 1:
      return CopyRunsOf<1>(from, fromStride, count, to);
    case 2:
      return CopyRunsOf<2>(from, fromStride, count, to);
    case 4:
      return CopyRunsOf<4>(from, fromStride, count, to);
    case 8:
      return CopyRunsOf<8>(from, fromStride, count, to);
    default:
      for (int64_t x = 0; x < count; ++x) std::copy_n(from + x * fromStride, run, to + x * run);
  }
}

// Copies each input pixel's taps, channels last, to their places in the result: the phases are
// (N, input spatial..., taps, M), the result (N, input spatial x kernel..., M). The taps of the
// last axis lie together on both sides, as `run` floats. Worked out at load, for a run that
// allocates nothing.
class TapPlacement {
 public:
  explicit TapPlacement(const Transposed& node) : rank(node.window.Rank()) {
    int64_t stride = node.out[1];
    for (size_t axis = rank; axis-- > 0;) {
      kernel[axis] = node.window.kernel[axis];
      input[axis] = node.in[2 + axis];
      outStrides[axis] = stride;
      stride *= node.out[2 + axis];
    }
    imageStride = stride;
    run = kernel[rank - 1] * node.out[1];
    pixelFloats = node.Taps() * node.out[1];
    rowPixels = input[rank - 1];
    runs = node.Taps() / kernel[rank - 1];
    rows = node.in[0];
    for (size_t axis = 0; axis + 1 < rank; ++axis) rows *= input[axis];
  }

  void operator()(const float* phases, float* result) const {
    // (n, then the input position on every spatial axis but the last)
    std::array<int64_t, kMaxRank> row{};
    int64_t image = 0;
    for (int64_t count = 0; count < rows; ++count) {
      const float* source = phases + count * rowPixels * pixelFloats;
      for (int64_t r = 0; r < runs; ++r) {
        // r counts the taps of all axes but the last, row-major.
        int64_t offset = image * imageStride;
        int64_t rest = r;
        for (size_t axis = rank - 1; axis-- > 0;) {
          offset += (row[axis] * kernel[axis] + rest % kernel[axis]) * outStrides[axis];
          rest /= kernel[axis];
        }
        CopyRuns(source + r * run, pixelFloats, rowPixels, run, result + offset);
      }
      size_t axis = rank - 1;
      while (axis-- > 0 && ++row[axis] == input[axis]) row[axis] = 0;
      if (axis == static_cast<size_t>(-1)) ++image;
    }
  }

 private:
  static constexpr size_t kMaxRank = 3;  // Spatial axes.
  size_t rank;
  std::array<int64_t, kMaxRank> kernel{};
  std::array<int64_t, kMaxRank> input{};
  std::array<int64_t, kMaxRank> outStrides{};  // In floats, of the result's spatial axes.
  int64_t imageStride = 0;
  int64_t run = 0;
  int64_t pixelFloats = 0;
  int64_t rowPixels = 0;
  int64_t runs = 0;
  int64_t rows = 0;
};

std::unique_ptr<Step> ByTaps(PrepareContext& context, const Transposed& node) {
  const int64_t taps = node.Taps();
  const int64_t channels = node.out[1];
  const size_t rank = node.window.Rank();
  ConvolutionShape shape{.in = node.in,
                         .out = node.in,
                         .window = {.kernel = Dims(rank, 1),
                                    .strides = Dims(rank, 1),
                                    .dilations = Dims(rank, 1),
                                    .padsBegin = Dims(rank, 0),
                                    .padsEnd = Dims(rank, 0)},
                         .hasBias = node.bias != nullptr};
  shape.out[1] = taps * channels;
  // Output channel (tap, m) of the convolution reads W[c][m][tap].
  std::vector<float> weights(shape.out[1] * node.in[1]);
  for (int64_t c = 0; c < node.in[1]; ++c) {
    for (int64_t m = 0; m < channels; ++m) {
      for (int64_t tap = 0; tap < taps; ++tap) {
        weights[(tap * channels + m) * node.in[1] + c] =
            node.weights[(c * channels + m) * taps + tap];
      }
    }
  }
  std::vector<float> bias;
  for (int64_t tap = 0; node.bias && tap < taps; ++tap) {
    bias.insert(bias.end(), node.bias, node.bias + channels);
  }

  StepBuilder builder;
  const Place phases = builder.Scratch(ElementCount(shape.out) * sizeof(float));
  AddConvolution(builder, shape, std::move(weights), std::move(bias), InputPlace(0), phases);
  builder.AddPlain(
      {phases, OutputPlace(0)}, [place = TapPlacement(node)](std::span<std::byte* const> places) {
        place(reinterpret_cast<const float*>(places[0]), reinterpret_cast<float*>(places[1]));
      });
  return builder.Build(context);
}

std::unique_ptr<Step> AsConvolution(PrepareContext& context, const Transposed& node) {
  const size_t rank = node.window.Rank();
  ConvolutionShape shape{.in = node.in,
                         .out = node.out,
                         .window = node.window,
                         .groups = node.groups,
                         .hasBias = node.bias != nullptr};
  for (size_t axis = 0; axis < rank; ++axis) {
    const int64_t reach = node.window.Extent(axis) - 1;
    shape.window.padsBegin[axis] = reach - node.window.padsBegin[axis];
    shape.window.padsEnd[axis] = reach - node.window.padsEnd[axis];
  }
  shape.window.Fit(shape.in, shape.out);
  // Convolution weights (g, M / g, C / g, taps) from W (g, C / g, M / g, taps), taps reversed.
  const int64_t taps = node.Taps();
  const int64_t groupIn = node.GroupIn();
  const int64_t groupOut = node.GroupOut();
  std::vector<float> weights(node.out[1] * groupIn * taps);
  for (int64_t g = 0; g < node.groups; ++g) {
    for (int64_t m = 0; m < groupOut; ++m) {
      for (int64_t c = 0; c < groupIn; ++c) {
        const float* from = node.weights + ((g * groupIn + c) * groupOut + m) * taps;
        float* to = &weights[((g * groupOut + m) * groupIn + c) * taps];
        std::reverse_copy(from, from + taps, to);
      }
    }
  }
  StepBuilder builder;
  AddConvolution(builder, shape, std::move(weights), node.bias, InputPlace(0), OutputPlace(0));
  return builder.Build(context);
}

// W as the library sees it, (g, M / g, C / g, kernel...) or without groups (M, C, kernel...), in
// the order in which it lies: (g, C / g, M / g, kernel...).
Desc WeightDesc(const Transposed& node) {
  const Dims spatial = node.window.kernel;
  Dims dims = node.groups == 1 ? Dims{node.out[1], node.in[1]}
                               : Dims{node.groups, node.GroupOut(), node.GroupIn()};
  dims.insert(dims.end(), spatial.begin(), spatial.end());
  Dims strides(dims.size());
  int64_t stride = 1;
  for (size_t axis = dims.size(); axis-- > dims.size() - spatial.size();) {
    strides[axis] = stride;
    stride *= dims[axis];
  }
  const size_t m = dims.size() - spatial.size() - 2;  // The axis of M, then that of C.
  strides[m] = stride;
  strides[m + 1] = stride * dims[m];
  if (node.groups > 1) strides[0] = strides[m + 1] * dims[m + 1];
  return {dims, dnnl::memory::data_type::f32, strides};
}

std::unique_ptr<Step> ByLibrary(PrepareContext& context, const Transposed& node) {
  const Format layout = ChannelsLastFormat(node.in.size());
  const DnnlWindow& window = node.window;
  const Desc given = WeightDesc(node);
  const Desc bias = node.bias ? RowMajorDesc({node.out[1]}) : Desc();
  const dnnl::deconvolution_forward::primitive_desc descriptor(
      {dnnl::prop_kind::forward_inference, dnnl::algorithm::deconvolution_direct,
       FloatDesc(node.in, layout), FloatDesc(given.dims(), Format::any), bias,
       FloatDesc(node.out, layout), window.strides, window.Gaps(), window.padsBegin,
       window.padsEnd},
      PrimitiveContext::Attributes(), SharedEngine(), /*allow_empty=*/true);
  RequireFastKernel(descriptor);

  StepBuilder builder;
  StepBuilder::Arguments arguments{
      {DNNL_ARG_SRC, InputPlace(0)},
      {DNNL_ARG_WEIGHTS, builder.Converted(given, node.weights, descriptor.weights_desc())},
      {DNNL_ARG_DST, OutputPlace(0)}};
  if (node.bias) {
    arguments.emplace_back(DNNL_ARG_BIAS,
                           builder.Converted(bias, node.bias, descriptor.bias_desc()));
  }
  builder.Add(descriptor, arguments);
  return builder.Build(context);
}

// Two spatial axes of few products a pixel go to our own vectors.
std::optional<TapGeometry> OwnTaps(const Transposed& node) {
  if (node.in.size() != 4 || !TilesWithoutOverlap(node)) return std::nullopt;
  const TapGeometry geometry{.images = node.in[0],
                             .channels = node.in[1],
                             .height = node.in[2],
                             .width = node.in[3],
                             .outputs = node.out[1],
                             .kernelHeight = node.window.kernel[0],
                             .kernelWidth = node.window.kernel[1]};
  return FitsTapProduct(geometry) ? std::optional(geometry) : std::nullopt;
}

std::unique_ptr<Step> Claim(PrepareContext& context) {
  const Transposed node = Read(context);
  if (const std::optional<TapGeometry> taps = OwnTaps(node)) {
    context.SetInputLayout(0, Layout::CHANNELS_LAST);
    context.SetOutputLayout(0, Layout::CHANNELS_LAST);
    return TapProductStep(*taps, node.weights, node.bias, context);
  }
  std::unique_ptr<Step> step = TilesWithoutOverlap(node) ? ByTaps(context, node)
                               : HasUnitStride(node)     ? AsConvolution(context, node)
                                                         : ByLibrary(context, node);
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return step;
}

}  // namespace

std::unique_ptr<Step> ClaimDeconvolution(PrepareContext& context) {
  return ClaimWithLibrary(context, Claim);
}

}  // namespace ns_qim::runtime
