// QLinearConv over unsigned bytes that lie channels last, where the processor has a byte
// multiply-add: a chain of such convolutions then runs with no layout pass between its nodes.
//
// A convolution of one group is a product of pixels by filters (see MultiplyPixelQuads). Where
// its filter is one tap at unit stride without padding, the input is that product's operand as
// it lies; otherwise a block of pixels at a time is unrolled, each pixel's taps side by side,
// a tap in the padding holding the zero point. The input keeps its zero point, whose share each
// filter takes out of its bias, so padding adds nothing. A depthwise convolution adds its taps a
// vector of channels at a time along a row of pixels, likewise keeping the zero point; a tap in
// the padding reads a line of zero points.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "runtime/operators/quantized.h"
#include "runtime/operators/quantized_conv.h"
#include "runtime/operators/quantized_gemm.h"

namespace ns_qim::runtime::quantized {
namespace {

// QLinearConv's operands.
enum : size_t { kX, kXScale, kXZero, kW, kWScale, kWZero, kYScale, kYZero, kBias };

// Taps of the depthwise pixel's list of pointers, which the step keeps on its stack.
constexpr int64_t kMaxDepthwiseTaps = 64;
// Unrolled bytes of a block of pixels, which stay in the second-level cache for the product.
constexpr int64_t kUnrolledBlockBytes = 96 * 1024;
// The bytes that the unrolling copies at a time.
constexpr int64_t kWord = 8;
static_assert(kWord <= static_cast<int64_t>(kReadSlack));

// What every form of the step keeps: the geometry (2 spatial axes, in axes[1] and axes[2]) and
// each filter's bias and multiplier, padded to whole strips of the product.
struct Common {
  GroupedWindow plan;
  int32_t xZero = 0;
  int32_t yZero = 0;
  IntegerRange range{};
  std::vector<uint32_t> bias;
  std::vector<float> multiplier;
  // A line of the input's zero points and a word, which taps in the padding read.
  std::vector<uint8_t> zeroLine;

  ColumnScales Scales() const {
    const bool finite = std::ranges::all_of(multiplier, [](float m) { return m - m == 0.0F; });
    return {bias.data(), multiplier.data(), yZero, range.lo, range.hi, finite};
  }

  // Pointers to the channels of each tap of output pixel (oy, ox) of the image at `image`.
  void Taps(const uint8_t* image, int64_t oy, int64_t ox, const uint8_t** taps) const {
    const WindowAxis& ay = plan.window.axes[1];
    const WindowAxis& ax = plan.window.axes[2];
    const int64_t c = plan.channels;
    for (int64_t ky = 0; ky < ay.kernel; ++ky) {
      const int64_t iy = oy * ay.stride - ay.padBegin + ky * ay.dilation;
      const bool row = iy >= 0 && iy < ay.input;
      for (int64_t kx = 0; kx < ax.kernel; ++kx) {
        const int64_t ix = ox * ax.stride - ax.padBegin + kx * ax.dilation;
        const bool inside = row && ix >= 0 && ix < ax.input;
        *taps++ = inside ? image + (iy * ax.input + ix) * c : zeroLine.data();
      }
    }
  }
};

// Words of 8 bytes at a time, the last reaching up to 7 past the channels, as the input's slack
// and the rows' allow; what it writes past them the next tap or the row's end overwrites.
inline void CopyChannels(const uint8_t* from, int64_t channels, uint8_t* to) {
  for (int64_t b = 0; b < channels; b += kWord) std::memcpy(to + b, from + b, kWord);
}

class PixelConvolutionStep final : public Step {
 public:
  PixelConvolutionStep(Common common, std::vector<int8_t> packed, int64_t quads, bool direct)
      : c_(std::move(common)),
        scales_(c_.Scales()),
        packed_(std::move(packed)),
        quads_(quads),
        direct_(direct) {}

  // Pixels unrolled at a time.
  static int64_t BlockPixels(int64_t quads) {
    return std::max<int64_t>(1, kUnrolledBlockBytes / (4 * quads));
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const GroupedWindow& p = c_.plan;
    const auto* x = inputs[kX].Data<const uint8_t>();
    auto* y = outputs[0].Data<uint8_t>();
    const int64_t outPlane = p.window.OutputPlane();
    if (direct_) {
      return MultiplyPixelQuads(p.batch * outPlane, p.filters, quads_, x, p.channels,
                                packed_.data(), scales_, y);
    }
    const int64_t depth = 4 * quads_;
    const int64_t block = BlockPixels(quads_);
    const int64_t taps = p.window.KernelVolume();
    const int64_t across = p.window.axes[2].output;
    auto* rows = reinterpret_cast<uint8_t*>(scratch.data());
    for (int64_t n = 0; n < p.batch; ++n) {
      const uint8_t* image = x + n * p.window.InputPlane() * p.channels;
      uint8_t* out = y + n * outPlane * p.filters;
      for (int64_t first = 0; first < outPlane; first += block) {
        const int64_t count = std::min(block, outPlane - first);
        // The pixel's place counted along rather than divided out for each.
        int64_t oy = first / across;
        int64_t ox = first % across;
        for (int64_t i = 0; i < count; ++i) {
          uint8_t* row = rows + i * depth;
          UnrollPixel(image, oy, ox, row);
          // The depth pads out the last quad by at most 3 bytes; a word of zeros writes them, and
          // what it writes past the row the next row or the scratch's slack takes.
          std::memset(row + taps * p.channels, 0, kWord);
          if (++ox == across) {
            ox = 0;
            ++oy;
          }
        }
        MultiplyPixelQuads(count, p.filters, quads_, rows, depth, packed_.data(), scales_,
                           out + first * p.filters);
      }
    }
  }

  bool ReadsAtRun(size_t input) const override { return input == kX; }

 private:
  // The taps of output pixel (oy, ox) side by side, line by line of the kernel; a line of taps
  // that lies inside the input, undilated, is one copy.
  void UnrollPixel(const uint8_t* image, int64_t oy, int64_t ox, uint8_t* row) const {
    const WindowAxis& ay = c_.plan.window.axes[1];
    const WindowAxis& ax = c_.plan.window.axes[2];
    const int64_t c = c_.plan.channels;
    const int64_t left = ox * ax.stride - ax.padBegin;
    const bool across = ax.dilation == 1 && left >= 0 && left + ax.kernel <= ax.input;
    for (int64_t ky = 0; ky < ay.kernel; ++ky, row += ax.kernel * c) {
      const int64_t iy = oy * ay.stride - ay.padBegin + ky * ay.dilation;
      const uint8_t* line =
          iy >= 0 && iy < ay.input ? image + iy * ax.input * c : c_.zeroLine.data();
      if (across) {
        CopyChannels(line + left * c, ax.kernel * c, row);
        continue;
      }
      for (int64_t kx = 0; kx < ax.kernel; ++kx) {
        const int64_t ix = left + kx * ax.dilation;
        const uint8_t* from = ix >= 0 && ix < ax.input ? line + ix * c : c_.zeroLine.data();
        CopyChannels(from, c, row + kx * c);
      }
    }
  }

  Common c_;
  ColumnScales scales_;         // Of c_'s vectors.
  std::vector<int8_t> packed_;  // The filters by QuadIndex, depth in the order of a pixel's taps.
  int64_t quads_;
  bool direct_;  // Whether the input is the product's operand as it lies.
};

class DepthwiseRowStep final : public Step {
 public:
  DepthwiseRowStep(Common common, std::vector<int16_t> weights, std::vector<int16_t> packed,
                   std::vector<uint32_t> laneBias, std::vector<float> laneMultiplier)
      : c_(std::move(common)),
        weights_(std::move(weights)),
        packed_(std::move(packed)),
        laneBias_(std::move(laneBias)),
        laneMultiplier_(std::move(laneMultiplier)),
        shape_{c_.plan.channels, c_.plan.window.KernelVolume(), packed_.data(), weights_.data(),
               laneBias_.data(), laneMultiplier_.data(),        c_.Scales()} {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const GroupedWindow& p = c_.plan;
    const auto* x = inputs[kX].Data<const uint8_t>();
    auto* y = outputs[0].Data<uint8_t>();
    const WindowAxis& ay = p.window.axes[1];
    const WindowAxis& ax = p.window.axes[2];
    const int64_t c = p.channels;
    // The outputs [lo, hi) of a row whose taps all lie inside it across.
    const int64_t lo = std::min(ax.output, (ax.padBegin + ax.stride - 1) / ax.stride);
    const int64_t last = ax.input - 1 + ax.padBegin - (ax.kernel - 1) * ax.dilation;
    const int64_t hi = std::clamp(last < 0 ? 0 : last / ax.stride + 1, lo, ax.output);
    std::array<const uint8_t*, kMaxDepthwiseTaps> taps{};
    for (int64_t n = 0; n < p.batch; ++n) {
      const uint8_t* image = x + n * p.window.InputPlane() * c;
      for (int64_t oy = 0; oy < ay.output; ++oy, y += ax.output * c) {
        for (int64_t ox = 0; ox < lo; ++ox) Edge(image, oy, ox, y + ox * c, taps.data());
        if (lo < hi) {
          // A line in the padding reads a line of zero points, which moves on as an input does.
          size_t t = 0;
          for (int64_t ky = 0; ky < ay.kernel; ++ky) {
            const int64_t iy = oy * ay.stride - ay.padBegin + ky * ay.dilation;
            const uint8_t* line =
                iy >= 0 && iy < ay.input ? image + iy * ax.input * c : c_.zeroLine.data();
            for (int64_t kx = 0; kx < ax.kernel; ++kx) {
              taps[t++] = line + (lo * ax.stride - ax.padBegin + kx * ax.dilation) * c;
            }
          }
          DepthwiseRow(shape_, taps.data(), ax.stride * c, hi - lo, y + lo * c);
        }
        for (int64_t ox = hi; ox < ax.output; ++ox) Edge(image, oy, ox, y + ox * c, taps.data());
      }
    }
  }

  bool ReadsAtRun(size_t input) const override { return input == kX; }

 private:
  // An output whose taps reach past the row's ends, each such tap reading the zero points.
  void Edge(const uint8_t* image, int64_t oy, int64_t ox, uint8_t* out,
            const uint8_t** taps) const {
    c_.Taps(image, oy, ox, taps);
    DepthwiseRow(shape_, taps, 0, 1, out);
  }

  Common c_;
  std::vector<int16_t> weights_;  // Centred, channels x taps.
  std::vector<int16_t> packed_;   // Laid out by PackDepthwise, as are the two below.
  std::vector<uint32_t> laneBias_;
  std::vector<float> laneMultiplier_;
  DepthwiseRowShape shape_;  // Of the vectors above.
};

const Tensor* ConstantOf(const PrepareContext& context, size_t index) {
  return context.HasInput(index) ? context.Input(index).constant : nullptr;
}

float FloatAt(const Tensor& tensor, int64_t index) {
  float value = 0;
  std::memcpy(&value, tensor.bytes.data() + index * 4, sizeof(value));
  return value;
}

// The bias and multiplier of every filter, padded to whole strips of the product; null where a
// scale, a zero point or the bias is not known at load.
bool ReadScales(const PrepareContext& context, Common& common) {
  for (const size_t index : {kXScale, kWScale, kYScale, kYZero}) {
    if (!ConstantOf(context, index)) return false;
  }
  if (context.HasInput(kXZero) && !ConstantOf(context, kXZero)) return false;
  if (context.HasInput(kBias) && !ConstantOf(context, kBias)) return false;
  const int64_t filters = common.plan.filters;
  const int64_t padded = PaddedColumns(filters, StripColumns());
  const Tensor& wScale = *ConstantOf(context, kWScale);
  const bool perFilter = ElementCount(wScale.shape) > 1;
  const float xScale = FloatAt(*ConstantOf(context, kXScale), 0);
  const float yScale = FloatAt(*ConstantOf(context, kYScale), 0);
  common.bias.assign(static_cast<size_t>(padded), 0);
  common.multiplier.assign(static_cast<size_t>(padded), 0.0F);
  const Tensor* bias = ConstantOf(context, kBias);
  for (int64_t m = 0; m < filters; ++m) {
    // As the row-major step computes it: in floats, the product first, then the division.
    common.multiplier[static_cast<size_t>(m)] =
        xScale * FloatAt(wScale, perFilter ? m : 0) / yScale;
    if (bias) {
      int32_t value = 0;
      std::memcpy(&value, bias->bytes.data() + m * 4, sizeof(value));
      common.bias[static_cast<size_t>(m)] = static_cast<uint32_t>(value);
    }
  }
  if (const Tensor* zero = ConstantOf(context, kXZero)) {
    common.xZero = int32_t{std::to_integer<uint8_t>(zero->bytes[0])};
  }
  common.zeroLine.assign(
      static_cast<size_t>(common.plan.window.axes[2].input * common.plan.channels + kWord),
      static_cast<uint8_t>(common.xZero));
  return true;
}

int32_t OutputZero(const PrepareContext& context) {
  const Tensor& zero = *ConstantOf(context, kYZero);
  const auto byte = std::to_integer<uint8_t>(zero.bytes[0]);
  return zero.type == DataType::INT8 ? int32_t{static_cast<int8_t>(byte)} : int32_t{byte};
}

std::unique_ptr<Step> MakeDepthwise(PrepareContext& context, Common common,
                                    std::span<const int16_t> centred, int64_t centredStride) {
  const int64_t taps = common.plan.window.KernelVolume();
  const int64_t channels = common.plan.channels;
  if (taps > kMaxDepthwiseTaps) return nullptr;
  std::vector<int16_t> weights(static_cast<size_t>(channels * taps));
  for (int64_t c = 0; c < channels; ++c) {
    std::copy_n(centred.data() + c * centredStride, taps, weights.data() + c * taps);
    // The input keeps its zero point, whose share the bias gives back.
    uint32_t sum = 0;
    for (int64_t t = 0; t < taps; ++t) sum += static_cast<uint32_t>(weights[c * taps + t]);
    common.bias[static_cast<size_t>(c)] -= static_cast<uint32_t>(common.xZero) * sum;
  }
  std::vector<int16_t> packed(static_cast<size_t>(DepthwisePackedValues(channels, taps)));
  const auto lanes = static_cast<size_t>(DepthwiseLaneChannels(channels));
  std::vector<uint32_t> laneBias(lanes);
  std::vector<float> laneMultiplier(lanes);
  PackDepthwise(channels, taps, weights.data(), common.bias.data(), common.multiplier.data(),
                packed.data(), laneBias.data(), laneMultiplier.data());
  context.HoldBytes(static_cast<int64_t>((weights.size() + packed.size()) * sizeof(int16_t) +
                                         lanes * 8 + common.plan.window.axes[2].input * channels));
  return std::make_unique<DepthwiseRowStep>(std::move(common), std::move(weights),
                                            std::move(packed), std::move(laneBias),
                                            std::move(laneMultiplier));
}

std::unique_ptr<Step> MakePixelProduct(PrepareContext& context, Common common,
                                       std::span<const int16_t> centred, int64_t centredStride) {
  const GroupedWindow& p = common.plan;
  const int64_t taps = p.window.KernelVolume();
  const int64_t depth = p.channels * taps;
  const int64_t quads = QuadDepth(depth) / 4;
  const int64_t strip = StripColumns();
  const int64_t filters = PaddedColumns(p.filters, strip);
  if (taps > kMaxDepthwiseTaps) return nullptr;
  // The filters in the order of a pixel's unrolled row, tap by tap, each tap's channels together.
  // Each filter is first gathered into that order in `row`, zeros past the depth, so that its
  // quads then go to the packed strips whole, with no division for each weight.
  std::vector<int8_t> packed(static_cast<size_t>(filters * quads * 4), int8_t{0});
  std::vector<int16_t> row(static_cast<size_t>(quads * 4), int16_t{0});
  std::vector<int8_t> narrow(static_cast<size_t>(quads * 4), int8_t{0});
  const int64_t quadStep = 4 * strip;
  for (int64_t m = 0; m < p.filters; ++m) {
    const int16_t* filter = centred.data() + m * centredStride;
    if (taps == 1) {
      std::copy_n(filter, p.channels, row.data());
    } else {
      for (int64_t t = 0; t < taps; ++t) {
        for (int64_t c = 0; c < p.channels; ++c) {
          row[static_cast<size_t>(t * p.channels + c)] = filter[c * taps + t];
        }
      }
    }
    // Every pair is checked before any refusal, which keeps the loop free of branches.
    bool fits = true;
    int32_t sum = 0;
    for (size_t k = 0; k < row.size(); k += 2) {
      fits &= PairFitsBytes(row[k], row[k + 1]);
      sum += row[k] + row[k + 1];
    }
    std::ranges::transform(row, narrow.begin(), [](int16_t w) { return static_cast<int8_t>(w); });
    if (!fits) return nullptr;
    int8_t* target = packed.data() + QuadIndex(0, m, quads * 4, strip);
    for (int64_t q = 0; q < quads; ++q, target += quadStep) {
      std::memcpy(target, narrow.data() + 4 * q, 4);
    }
    // The input keeps its zero point, whose share the bias gives back.
    common.bias[static_cast<size_t>(m)] -=
        static_cast<uint32_t>(common.xZero) * static_cast<uint32_t>(sum);
  }
  const WindowGeometry& window = p.window;
  bool direct = taps == 1 && p.channels % 4 == 0;
  for (const WindowAxis& axis : window.axes) {
    direct = direct && axis.stride == 1 && axis.padBegin == 0 && axis.padEnd == 0;
  }
  context.HoldBytes(static_cast<int64_t>(packed.size()));
  if (!direct) {
    context.RequestScratch(
        static_cast<size_t>(PixelConvolutionStep::BlockPixels(quads) * quads * 4 + kWord));
  }
  return std::make_unique<PixelConvolutionStep>(std::move(common), std::move(packed), quads,
                                                direct);
}

}  // namespace

std::unique_ptr<Step> PrepareChannelsLastConvolution(PrepareContext& context,
                                                     const GroupedWindow& plan,
                                                     std::span<const int16_t> centred,
                                                     int64_t centredStride) {
  if (!HasChannelsLast() || centred.empty() || plan.window.spatial != 2) return nullptr;
  const ValueInfo& x = context.Input(kX);
  // Folding at load hands a step its operands row-major, so a constant input stays there.
  if (x.type != DataType::UINT8 || x.constant || plan.batch * plan.channels == 0) return nullptr;
  const bool depthwise = plan.groups == plan.channels && plan.filters == plan.channels;
  if (plan.groups != 1 && !depthwise) return nullptr;
  const IntegerRange* range = FindRange(context.Input(kYZero).type);
  Common common;
  common.plan = plan;
  if (!range || !ReadScales(context, common)) return nullptr;
  common.range = *range;
  common.yZero = OutputZero(context);
  std::unique_ptr<Step> step =
      depthwise ? MakeDepthwise(context, std::move(common), centred, centredStride)
                : MakePixelProduct(context, std::move(common), centred, centredStride);
  if (!step) return nullptr;
  context.SetInputLayout(kX, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return step;
}

}  // namespace ns_qim::runtime::quantized
