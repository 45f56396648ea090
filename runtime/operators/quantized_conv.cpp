// QLinearConv and ConvInteger: each group is an integer matrix product of its filters by its
// input unrolled into columns, both with their zero points taken away, so that padding adds 0.
// The columns are unrolled a block of output lines at a time, so that the scratch stays within a
// fixed size however large the plane.
// A filter that sees one channel alone (depthwise) adds its taps over a padded copy of that
// channel instead. ConvInteger hands out the int32 sums; QLinearConv adds its bias and brings
// each sum to the output's scale, filter by filter.
#include "runtime/operators/quantized_conv.h"

#include <algorithm>
#include <array>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/operators/heavy_window.h"
#include "runtime/operators/quantized.h"
#include "runtime/operators/quantized_gemm.h"

namespace ns_qim::runtime {
namespace {

using quantized::ByteAt;
using quantized::IntegerRange;
using quantized::OptionalInput;
using quantized::ZeroPointAt;

// Where each operand of the node is, by its role; -1 for one that the operator does not have.
struct Operands {
  int x, xScale, xZero, w, wScale, wZero, yScale, yZero, bias;
};
constexpr Operands kQLinear{0, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr Operands kInteger{0, -1, 2, 1, -1, 3, -1, -1, -1};

struct ConvolutionPlan : GroupedWindow {
  int64_t Depth() const { return GroupChannels() * window.KernelVolume(); }
  bool pointwise = false;  // One tap at unit stride without padding: a row is a channel's plane.
  bool perFilterZero = false;   // The weights' zero point, one per filter.
  bool perFilterScale = false;  // The weights' scale, likewise.
};

// Writes row `row` (channel, kz, ky, kx) of the unrolled input of a group, less the zero point,
// over the columns of `lines` output lines (oz, oy) from line `firstLine` on, each of ox columns;
// a tap that falls in the padding reads 0.
void UnrollRow(const ConvolutionPlan& plan, const TensorView& x, int64_t firstChannel,
               int32_t zeroPoint, int64_t row, int64_t firstLine, int64_t lines, int16_t* target) {
  const WindowGeometry& window = plan.window;
  const WindowAxis& az = window.axes[0];
  const WindowAxis& ay = window.axes[1];
  const WindowAxis& ax = window.axes[2];
  const int64_t taps = window.KernelVolume();
  const int64_t tap = row % taps;
  const int64_t start = (firstChannel + row / taps) * window.InputPlane();
  const int64_t offZ = tap / (ay.kernel * ax.kernel) * az.dilation - az.padBegin;
  const int64_t offY = tap / ax.kernel % ay.kernel * ay.dilation - ay.padBegin;
  const int64_t offX = tap % ax.kernel * ax.dilation - ax.padBegin;
  const IndexRange across = InsideRange(ax.output, ax.stride, offX, ax.input);
  const bool signedBytes = x.type == DataType::INT8;
  for (int64_t l = firstLine; l < firstLine + lines; ++l, target += ax.output) {
    const int64_t iz = l / ay.output * az.stride + offZ;
    const int64_t iy = l % ay.output * ay.stride + offY;
    const bool inside = iz >= 0 && iz < az.input && iy >= 0 && iy < ay.input;
    const int64_t lo = inside ? across.lo : ax.output;
    const int64_t hi = inside ? std::max(across.lo, across.hi) : ax.output;
    // Loops rather than fills: the stretches in the padding are short, mostly none.
    for (int64_t o = 0; o < lo; ++o) target[o] = 0;
    for (int64_t o = hi; o < ax.output; ++o) target[o] = 0;
    if (lo >= hi) continue;
    const int64_t line = start + (iz * ay.input + iy) * ax.input + offX;
    const auto walk = [&]<class T>(const T* source, auto stride) {
      for (int64_t o = lo; o < hi; ++o) {
        target[o] = static_cast<int16_t>(source[o * stride] - zeroPoint);
      }
    };
    // Strides of 1 and 2 known to the compiler let it vectorise the loop.
    const auto strided = [&]<class T>(const T* source) {
      if (ax.stride == 1) return walk(source, std::integral_constant<int64_t, 1>());
      if (ax.stride == 2) return walk(source, std::integral_constant<int64_t, 2>());
      walk(source, ax.stride);
    };
    if (signedBytes) {
      strided(x.Data<const int8_t>() + line);
    } else {
      strided(x.Data<const uint8_t>() + line);
    }
  }
}

// Unroll for one tap without padding, whose rows are the channel planes themselves: `width`
// columns of each pair of planes from column `c0` on are interleaved straight into the strips.
template <class T>
void InterleavePlanes(const ConvolutionPlan& plan, const T* planes, int32_t zeroPoint, int64_t c0,
                      int64_t width, int16_t* columns) {
  const int64_t plane = plan.window.OutputPlane();
  const int64_t depth = plan.Depth();
  const int64_t paired = quantized::PairedDepth(depth);
  const int64_t strip = quantized::StripColumns();
  const int64_t whole = width / strip * strip;
  for (int64_t row = 0; row < depth; row += 2) {
    const T* even = planes + row * plane + c0;
    // Where the depth is odd, the last plane pairs with itself, and the filters with 0.
    const T* odd = row + 1 < depth ? even + plane : even;
    int16_t* target = columns + quantized::PairedIndex(row, 0, paired, strip);
    const int64_t step = paired * strip;
    for (int64_t s0 = 0; s0 < whole; s0 += strip, target += step) {
      for (int64_t c = 0; c < strip; ++c) {
        target[2 * c] = static_cast<int16_t>(even[s0 + c] - zeroPoint);
        target[2 * c + 1] = static_cast<int16_t>(odd[s0 + c] - zeroPoint);
      }
    }
    for (int64_t c = 0; whole < width && c < strip; ++c) {
      const bool inside = whole + c < width;
      target[2 * c] = inside ? static_cast<int16_t>(even[whole + c] - zeroPoint) : int16_t{0};
      target[2 * c + 1] = inside ? static_cast<int16_t>(odd[whole + c] - zeroPoint) : int16_t{0};
    }
  }
}

// The pointwise unroll of the byte product: `width` columns of each quad of planes from column
// `c0` on, as they are, interleaved into its strips. Past the depth a quad repeats its first
// plane, which the filters' zeros take no share of; past the width it holds zeros.
void InterleaveQuads(const ConvolutionPlan& plan, const uint8_t* planes, int64_t c0, int64_t width,
                     uint8_t* columns) {
  const int64_t plane = plan.window.OutputPlane();
  const int64_t depth = plan.Depth();
  const int64_t quads = quantized::QuadDepth(depth);
  const int64_t strip = quantized::StripColumns();
  const int64_t whole = width / strip * strip;
  for (int64_t row = 0; row < depth; row += 4) {
    const uint8_t* from[4];
    for (int64_t j = 0; j < 4; ++j) {
      from[j] = planes + (row + j < depth ? row + j : row) * plane + c0;
    }
    uint8_t* target = columns + quantized::QuadIndex(row, 0, quads, strip);
    const int64_t step = quads * strip;
    quantized::InterleaveQuadStrips(from, whole / strip, step, target);
    target += whole / strip * step;
    for (int64_t c = 0; whole < width && c < strip; ++c) {
      for (int64_t j = 0; j < 4; ++j) {
        target[4 * c + j] = whole + c < width ? from[j][whole + c] : uint8_t{0};
      }
    }
  }
}

// The filters of the byte product from the centred ones, a row of QuadDepth values each, and the
// sum of each; none where a pair of weights could saturate the product's 16-bit sums.
struct QuadFilters {
  std::vector<int8_t> weights;
  std::vector<int32_t> sums;
};

QuadFilters PackQuadFilters(const ConvolutionPlan& plan, const std::vector<int16_t>& centred) {
  const int64_t depth = plan.Depth();
  const int64_t paired = quantized::PairedDepth(depth);
  const int64_t quads = quantized::QuadDepth(depth);
  QuadFilters packed;
  packed.weights.assign(static_cast<size_t>(plan.filters * quads), int8_t{0});
  packed.sums.assign(static_cast<size_t>(plan.filters), 0);
  for (int64_t m = 0; m < plan.filters; ++m) {
    const int16_t* row = centred.data() + m * paired;
    for (int64_t k = 0; k < depth; k += 2) {
      const int32_t w0 = row[k];
      const int32_t w1 = k + 1 < depth ? row[k + 1] : 0;
      if (!quantized::PairFitsBytes(w0, w1)) return {};
      packed.weights[static_cast<size_t>(m * quads + k)] = static_cast<int8_t>(w0);
      packed.weights[static_cast<size_t>(m * quads + k + 1)] = static_cast<int8_t>(w1);
      packed.sums[static_cast<size_t>(m)] += w0 + w1;
    }
  }
  return packed;
}

// Writes `width` columns of the unrolled input of a group from column `c0` on, in the paired
// layout of the integer product, two rows at a time through `lines` (2 x the padded width), the
// second of the last pair 0 where the depth is odd, and the columns that pad the last strip 0.
// Unless the convolution is pointwise, `c0` and `width` are whole output lines.
void Unroll(const ConvolutionPlan& plan, const TensorView& x, int64_t firstChannel,
            int32_t zeroPoint, int64_t c0, int64_t width, int16_t* lines, int16_t* columns) {
  const int64_t depth = plan.Depth();
  const int64_t paired = quantized::PairedDepth(depth);
  const int64_t strip = quantized::StripColumns();
  const int64_t padded = quantized::PaddedColumns(width, strip);
  if (plan.pointwise) {
    const int64_t start = firstChannel * plan.window.OutputPlane();
    return x.type == DataType::INT8 ? InterleavePlanes(plan, x.Data<const int8_t>() + start,
                                                       zeroPoint, c0, width, columns)
                                    : InterleavePlanes(plan, x.Data<const uint8_t>() + start,
                                                       zeroPoint, c0, width, columns);
  }
  const int64_t across = plan.window.axes[2].output;
  int16_t* even = lines;
  int16_t* odd = lines + padded;
  std::fill(even + width, even + padded, int16_t{0});
  std::fill(odd + width, odd + padded, int16_t{0});
  for (int64_t row = 0; row < depth; row += 2) {
    UnrollRow(plan, x, firstChannel, zeroPoint, row, c0 / across, width / across, even);
    if (row + 1 < depth) {
      UnrollRow(plan, x, firstChannel, zeroPoint, row + 1, c0 / across, width / across, odd);
    } else {
      std::fill_n(odd, width, int16_t{0});
    }
    for (int64_t s0 = 0; s0 < padded; s0 += strip) {
      int16_t* target = columns + quantized::PairedIndex(row, s0, paired, strip);
      for (int64_t c = 0; c < strip; ++c) {
        target[2 * c] = even[s0 + c];
        target[2 * c + 1] = odd[s0 + c];
      }
    }
  }
}

// The filters less their zero points, one per filter or one for all: a row of PairedDepth
// values per filter, the last 0 where the depth is odd.
void CentreFilters(const ConvolutionPlan& plan, const TensorView& w, const TensorView& zero,
                   int16_t* filters) {
  const int64_t depth = plan.Depth();
  const int64_t stride = quantized::PairedDepth(depth);
  for (int64_t m = 0; m < plan.filters; ++m) {
    const int32_t zeroPoint = ZeroPointAt(zero, plan.perFilterZero ? m : 0);
    for (int64_t k = 0; k < depth; ++k) {
      filters[m * stride + k] = static_cast<int16_t>(ByteAt(w, m * depth + k) - zeroPoint);
    }
    if (stride > depth) filters[m * stride + depth] = 0;
  }
}

// The extents of the input with its padding on both sides, axis by axis.
std::array<int64_t, kWindowAxes> PaddedExtents(const WindowGeometry& window) {
  std::array<int64_t, kWindowAxes> extents{};
  for (int a = 0; a < kWindowAxes; ++a) {
    const WindowAxis& axis = window.axes[a];
    extents[a] = axis.input + axis.padBegin + axis.padEnd;
  }
  return extents;
}

// The int16 values that the layout of DepthwiseShape takes for one channel.
int64_t LaidValues(const WindowGeometry& window) {
  const auto [pz, py, px] = PaddedExtents(window);
  const int64_t across = window.axes[2].stride;
  return pz * py * across * quantized::PhaseWidth(px, across);
}

// Lays out a channel of `rows` input rows of `count` values, each less the zero point, into the
// phases of `width` values of its rows `rowStride` apart, from padded column `column` on. Every
// row cuts into phases alike, so the cut is worked out once; each phase writes consecutive places.
template <class T, int64_t Step>
void SpreadChannel(const T* __restrict source, int64_t rows, int64_t count, int32_t zeroPoint,
                   int64_t column, int64_t step, int64_t width, int64_t rowStride,
                   int16_t* __restrict target) {
  const int64_t s = Step > 0 ? Step : step;
  for (int64_t phase = 0; phase < s; ++phase) {
    const int64_t skip = ((phase - column) % s + s) % s;
    const int64_t n = count > skip ? (count - skip + s - 1) / s : 0;
    const T* in = source + skip;
    int16_t* out = target + phase * width + (column + skip) / s;
    for (int64_t r = 0; r < rows; ++r, in += count, out += rowStride) {
      for (int64_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(in[i * s] - zeroPoint);
    }
  }
}

// The sums of one filter over one channel: the channel less its zero point is laid out in `laid`
// as DepthwiseShape describes, from which the taps are added. Every channel writes the same
// places, so the padding's zeros are written once for all.
void AddDepthwise(const ConvolutionPlan& plan, const TensorView& x, int64_t channel,
                  int32_t zeroPoint, const int16_t* weights, int16_t* laid, int32_t* sums,
                  int64_t spare) {
  const WindowGeometry& window = plan.window;
  const WindowAxis& az = window.axes[0];
  const WindowAxis& ay = window.axes[1];
  const WindowAxis& ax = window.axes[2];
  const auto [pz, py, px] = PaddedExtents(window);
  const int64_t width = quantized::PhaseWidth(px, ax.stride);
  const int64_t rowStride = ax.stride * width;
  const int64_t first = channel * window.InputPlane();
  for (int64_t iz = 0; iz < az.input; ++iz) {
    int16_t* target = laid + ((iz + az.padBegin) * py + ay.padBegin) * rowStride;
    const int64_t line = first + iz * ay.input * ax.input;
    const auto spread = [&]<class T>(const T* source) {
      const int64_t rows = ay.input;
      if (ax.stride == 1) {
        return SpreadChannel<T, 1>(source, rows, ax.input, zeroPoint, ax.padBegin, 1, width,
                                   rowStride, target);
      }
      if (ax.stride == 2) {
        return SpreadChannel<T, 2>(source, rows, ax.input, zeroPoint, ax.padBegin, 2, width,
                                   rowStride, target);
      }
      SpreadChannel<T, 0>(source, rows, ax.input, zeroPoint, ax.padBegin, ax.stride, width,
                          rowStride, target);
    };
    x.type == DataType::INT8 ? spread(x.Data<const int8_t>() + line)
                             : spread(x.Data<const uint8_t>() + line);
  }
  quantized::DepthwiseShape shape{};
  for (int a = 0; a < kWindowAxes; ++a) {
    const WindowAxis& axis = window.axes[a];
    shape.padded[a] = axis.input + axis.padBegin + axis.padEnd;
    shape.output[a] = axis.output;
    shape.stride[a] = axis.stride;
    shape.dilation[a] = axis.dilation;
    shape.kernel[a] = axis.kernel;
  }
  shape.phaseWidth = width;
  shape.spare = spare;
  quantized::DepthwiseSums(shape, laid, weights, sums);
}

bool IsDepthwise(const ConvolutionPlan& plan) {
  return plan.GroupChannels() == 1 && plan.GroupFilters() == 1;
}

// Unrolled values that a block of columns holds at most (256 KiB), so that the scratch stays
// the same however large the plane, and the block is still in the cache when it is multiplied.
constexpr int64_t kBlockValues = 131072;

// The columns that are unrolled and multiplied at a time: whole output lines (whole strips
// where the convolution is pointwise), at least one, or the whole plane. A depthwise convolution
// adds the taps of a whole channel at once.
int64_t BlockColumns(const ConvolutionPlan& plan) {
  const int64_t plane = plan.window.OutputPlane();
  if (IsDepthwise(plan)) return plane;
  const int64_t columns = kBlockValues / quantized::PairedDepth(plan.Depth());
  const int64_t unit = plan.pointwise ? quantized::StripColumns() : plan.window.axes[2].output;
  return std::min(std::max<int64_t>(1, columns / unit) * unit, plane);
}

TensorView ViewOf(const Tensor& tensor) {
  return {tensor.type, tensor.shape, const_cast<std::byte*>(tensor.bytes.data())};
}

class IntegerConvolutionStep final : public Step {
 public:
  // `filters` are the centred filters where the weights and their zero point are known at load.
  IntegerConvolutionStep(const ConvolutionPlan& plan, const Operands& operands,
                         std::vector<int16_t> filters, QuadFilters quads, const IntegerRange* range)
      : plan_(plan),
        operands_(operands),
        filters_(std::move(filters)),
        quads_(std::move(quads)),
        range_(range),
        depthwise_(IsDepthwise(plan)) {}

  // The values that the unrolled input of a block takes with its two lines, or that the laid
  // out channel of a depthwise convolution takes.
  static int64_t UnrolledValues(const ConvolutionPlan& plan) {
    if (IsDepthwise(plan)) return LaidValues(plan.window);
    const int64_t padded = quantized::PaddedColumns(BlockColumns(plan), quantized::StripColumns());
    return (quantized::PairedDepth(plan.Depth()) + 2) * padded;
  }

  static size_t ScratchBytes(const ConvolutionPlan& plan, bool packed, bool requantized) {
    const auto depth = static_cast<size_t>(quantized::PairedDepth(plan.Depth()));
    size_t bytes = static_cast<size_t>(UnrolledValues(plan)) * sizeof(int16_t);
    if (!packed) bytes += static_cast<size_t>(plan.filters) * depth * sizeof(int16_t);
    if (requantized) {
      // A depthwise channel's sums, or each filter's bias and multiplier.
      const int64_t held = IsDepthwise(plan)
                               ? plan.window.OutputPlane() + quantized::kDepthwiseSpare
                               : 2 * plan.filters;
      bytes += static_cast<size_t>(held) * sizeof(int32_t);
    }
    return bytes + 4 * 64;  // Each of up to four parts starts on a line of its own.
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const ConvolutionPlan& p = plan_;
    const int64_t plane = p.window.OutputPlane();
    const int64_t depth = quantized::PairedDepth(p.Depth());
    std::byte* free = scratch.data();
    const auto take = [&free]<class T>(T*, int64_t count) {
      T* taken = reinterpret_cast<T*>(free);
      free += (count * static_cast<int64_t>(sizeof(T)) + 63) / 64 * 64;
      return taken;
    };
    const TensorView& x = inputs[operands_.x];
    const int64_t block = BlockColumns(p);
    int16_t* columns = take(static_cast<int16_t*>(nullptr), UnrolledValues(p));
    int16_t* lines = columns + depth * quantized::PaddedColumns(block, quantized::StripColumns());
    const int16_t* filters = filters_.data();
    if (filters_.empty()) {
      int16_t* centred = take(static_cast<int16_t*>(nullptr), p.filters * depth);
      CentreFilters(p, inputs[operands_.w], OptionalInput(inputs, operands_.wZero), centred);
      filters = centred;
    }
    const int32_t xZero = ZeroPointAt(OptionalInput(inputs, operands_.xZero), 0);
    if (depthwise_) return RunDepthwise(inputs, outputs[0], filters, columns, take);
    quantized::RowScales scales{};
    if (range_) {
      auto* bias = take(static_cast<uint32_t*>(nullptr), p.filters);
      auto* multiplier = take(static_cast<float*>(nullptr), p.filters);
      for (int64_t m = 0; m < p.filters; ++m) {
        bias[m] = BiasOf(inputs, m);
        // The byte product's columns keep the zero point, whose share each filter gives back.
        if (!quads_.sums.empty()) {
          bias[m] -= static_cast<uint32_t>(xZero) *
                     static_cast<uint32_t>(quads_.sums[static_cast<size_t>(m)]);
        }
        multiplier[m] = MultiplierOf(inputs, m);
      }
      const int32_t yZero = ZeroPointAt(OptionalInput(inputs, operands_.yZero), 0);
      scales = {bias, multiplier, yZero, range_->lo, range_->hi};
    }
    for (int64_t n = 0; n < p.batch; ++n) {
      for (int64_t g = 0; g < p.groups; ++g) {
        const int64_t firstChannel = n * p.channels + g * p.GroupChannels();
        const int64_t firstFilter = g * p.GroupFilters();
        const int16_t* groupFilters = filters + firstFilter * depth;
        const int64_t first = (n * p.filters + firstFilter) * plane;
        for (int64_t c0 = 0; c0 < plane; c0 += block) {
          const int64_t width = std::min(block, plane - c0);
          if (!quads_.sums.empty()) {
            auto* bytes = reinterpret_cast<uint8_t*>(columns);
            const int64_t quads = quantized::QuadDepth(p.Depth());
            InterleaveQuads(p, x.Data<const uint8_t>() + firstChannel * plane, c0, width, bytes);
            quantized::RowScales group = scales;
            group.bias += firstFilter;
            group.multiplier += firstFilter;
            quantized::IntegerGemmQuadBytes(
                p.GroupFilters(), width, quads, quads_.weights.data() + firstFilter * quads, quads,
                bytes, group, outputs[0].Data<uint8_t>() + first + c0, plane);
            continue;
          }
          Unroll(p, x, firstChannel, xZero, c0, width, lines, columns);
          if (!range_) {
            quantized::IntegerGemm(p.GroupFilters(), width, depth, groupFilters, depth, columns,
                                   outputs[0].Data<int32_t>() + first + c0, plane);
            continue;
          }
          // The sums are brought to the output's scale in the product's registers.
          quantized::RowScales group = scales;
          group.bias += firstFilter;
          group.multiplier += firstFilter;
          quantized::IntegerGemmBytes(p.GroupFilters(), width, depth, groupFilters, depth, columns,
                                      group, outputs[0].Data<uint8_t>() + first + c0, plane);
        }
      }
    }
  }

 private:
  // One channel at a time: its taps added to a plane of sums, which a QLinearConv then brings
  // to the output's scale.
  template <class Take>
  void RunDepthwise(std::span<const TensorView> inputs, const TensorView& output,
                    const int16_t* filters, int16_t* laid, Take& take) const {
    const ConvolutionPlan& p = plan_;
    const int64_t plane = p.window.OutputPlane();
    const int64_t depth = quantized::PairedDepth(p.Depth());
    const TensorView& x = inputs[operands_.x];
    const int32_t xZero = ZeroPointAt(OptionalInput(inputs, operands_.xZero), 0);
    int32_t* sums =
        range_ ? take(static_cast<int32_t*>(nullptr), plane + quantized::kDepthwiseSpare) : nullptr;
    const int64_t values = ElementCount(output.shape);
    const int32_t yZero = range_ ? ZeroPointAt(OptionalInput(inputs, operands_.yZero), 0) : 0;
    // Every channel writes the same places of the layout, so its padding is cleared once.
    std::fill_n(laid, LaidValues(p.window), int16_t{0});
    for (int64_t n = 0; n < p.batch; ++n) {
      for (int64_t m = 0; m < p.filters; ++m) {
        const int64_t first = (n * p.filters + m) * plane;
        int32_t* out = sums ? sums : output.Data<int32_t>() + first;
        // Sums in the output may run on into the planes after this one, written later.
        const int64_t spare = sums ? quantized::kDepthwiseSpare
                                   : std::min(quantized::kDepthwiseSpare, values - first - plane);
        AddDepthwise(p, x, n * p.channels + m, xZero, filters + m * depth, laid, out, spare);
        if (!sums) continue;
        quantized::RequantizeBytes(sums, plane, BiasOf(inputs, m), MultiplierOf(inputs, m), yZero,
                                   range_->lo, range_->hi, output.Data<uint8_t>() + first);
      }
    }
  }

  // The bias of filter `m`, modulo 2^32 as the sums are; 0 without one.
  uint32_t BiasOf(std::span<const TensorView> inputs, int64_t m) const {
    const TensorView bias = OptionalInput(inputs, operands_.bias);
    if (!bias.data) return 0;
    return bias.type == DataType::INT32 ? static_cast<uint32_t>(bias.Data<const int32_t>()[m])
                                        : static_cast<uint32_t>(bias.Data<const int64_t>()[m]);
  }

  // What the sums of filter `m` are multiplied by: in floats, as the scales are, their product
  // first, then the division.
  float MultiplierOf(std::span<const TensorView> inputs, int64_t m) const {
    const float xScale = *inputs[operands_.xScale].Data<const float>();
    const float yScale = *inputs[operands_.yScale].Data<const float>();
    const float wScale = inputs[operands_.wScale].Data<const float>()[plan_.perFilterScale ? m : 0];
    return xScale * wScale / yScale;
  }

  ConvolutionPlan plan_;
  Operands operands_;
  std::vector<int16_t> filters_;
  QuadFilters quads_;          // Empty unless the byte product is exact for every filter.
  const IntegerRange* range_;  // Null for ConvInteger, whose output is the sums.
  bool depthwise_;
};

// Checks a scale or zero point that may hold one value, or (`perFilter`) one per filter.
bool ReadPerFilter(const PrepareContext& context, int index, int64_t filters,
                   const std::string& role) {
  if (index < 0 || !context.HasInput(static_cast<size_t>(index))) return false;
  const Shape& shape = context.Input(static_cast<size_t>(index)).shape;
  if (ElementCount(shape) == 1 && shape.size() <= 1) return false;
  if (shape == Shape{filters}) return true;
  PrepareContext::Refuse(role + " must hold one value or one per filter, " +
                         std::to_string(filters));
}

void RequireZeroPoint(const PrepareContext& context, int index, int of, const std::string& role) {
  if (!context.HasInput(static_cast<size_t>(index))) return;
  if (context.Input(static_cast<size_t>(index)).type !=
      context.Input(static_cast<size_t>(of)).type) {
    PrepareContext::Refuse(role + " differs in type from what it belongs to");
  }
}

std::unique_ptr<Step> PrepareIntegerConvolution(PrepareContext& context, const Operands& o) {
  const bool requantized = o.yScale >= 0;
  quantized::RequireEightBit(context, static_cast<size_t>(o.x), "the input");
  quantized::RequireEightBit(context, static_cast<size_t>(o.w), "the weights");
  const ValueInfo& x = context.Input(static_cast<size_t>(o.x));
  const ValueInfo& w = context.Input(static_cast<size_t>(o.w));
  if (x.shape.size() < 3 || x.shape.size() > 5 || w.shape.size() != x.shape.size()) {
    PrepareContext::Refuse(
        "the input must be (N, C, ...) with 1 to 3 spatial axes, and the "
        "weights of its rank");
  }
  RequireZeroPoint(context, o.xZero, o.x, "the input's zero point");
  RequireZeroPoint(context, o.wZero, o.w, "the weights' zero point");
  if (context.HasInput(static_cast<size_t>(o.xZero))) {
    quantized::RequireScalar(context, static_cast<size_t>(o.xZero), "the input's zero point");
  }
  ConvolutionPlan plan;
  plan.batch = x.shape[0];
  plan.channels = x.shape[1];
  plan.filters = w.shape[0];
  plan.groups = context.Int("group", 1);
  if (plan.groups < 1 || plan.groups > plan.channels || plan.channels % plan.groups != 0 ||
      plan.filters % plan.groups != 0) {
    PrepareContext::Refuse("group " + std::to_string(plan.groups) + " does not divide " +
                           std::to_string(plan.channels) + " channels and " +
                           std::to_string(plan.filters) + " filters");
  }
  if (w.shape[1] != plan.GroupChannels()) {
    PrepareContext::Refuse("the weights expect " + std::to_string(w.shape[1]) +
                           " channels in a group of " + std::to_string(plan.GroupChannels()));
  }
  plan.perFilterZero = ReadPerFilter(context, o.wZero, plan.filters, "the weights' zero point");
  const IntegerRange* range = nullptr;
  DataType outputType = DataType::INT32;
  if (requantized) {
    for (const int index : {o.xScale, o.wScale, o.yScale}) {
      quantized::RequireFloat(context, static_cast<size_t>(index), "a scale");
    }
    quantized::RequireScalar(context, static_cast<size_t>(o.xScale), "the input's scale");
    quantized::RequireScalar(context, static_cast<size_t>(o.yScale), "the output's scale");
    plan.perFilterScale = ReadPerFilter(context, o.wScale, plan.filters, "the weights' scale");
    if (!context.HasInput(static_cast<size_t>(o.yZero))) {
      PrepareContext::Refuse("the output's zero point is missing");
    }
    quantized::RequireEightBit(context, static_cast<size_t>(o.yZero), "the output's zero point");
    quantized::RequireScalar(context, static_cast<size_t>(o.yZero), "the output's zero point");
    outputType = context.Input(static_cast<size_t>(o.yZero)).type;
    range = quantized::FindRange(outputType);
    if (context.HasInput(static_cast<size_t>(o.bias))) {
      const ValueInfo& b = context.Input(static_cast<size_t>(o.bias));
      if (b.type != DataType::INT32 || b.shape != Shape{plan.filters}) {
        PrepareContext::Refuse("the bias is not an int32 vector of one value per filter");
      }
    }
  }
  plan.window = ReadWindow(context, x.shape, std::span(w.shape).subspan(2), true);
  SizeForwardWindow(plan.window, false);
  plan.pointwise = plan.window.KernelVolume() == 1;
  for (const WindowAxis& axis : plan.window.axes) {
    plan.pointwise = plan.pointwise && axis.stride == 1 && axis.padBegin == 0 && axis.padEnd == 0;
  }
  context.SetOutput(0, outputType, WindowOutputShape(plan.window, plan.batch, plan.filters));
  context.AddWork(WorkProduct({plan.batch, plan.filters, plan.window.OutputPlane(),
                               plan.GroupChannels(), plan.window.KernelVolume()}));

  std::vector<int16_t> filters;
  const ValueInfo* wZero = context.HasInput(static_cast<size_t>(o.wZero))
                               ? &context.Input(static_cast<size_t>(o.wZero))
                               : nullptr;
  if (w.constant && (!wZero || wZero->constant)) {
    filters.resize(static_cast<size_t>(plan.filters * quantized::PairedDepth(plan.Depth())));
    CentreFilters(plan, ViewOf(*w.constant), wZero ? ViewOf(*wZero->constant) : TensorView{},
                  filters.data());
  }
  // Where the processor has a form over channels last, a chain of convolutions runs there.
  if (requantized) {
    std::unique_ptr<Step> step = quantized::PrepareChannelsLastConvolution(
        context, plan, filters, quantized::PairedDepth(plan.Depth()));
    if (step) return step;
  }
  const bool packed = !filters.empty() || plan.filters * plan.Depth() == 0;
  // Unsigned inputs by weights that cannot saturate go to the byte product, which pointwise
  // filters read from the planes as they are.
  QuadFilters quads;
  if (requantized && !filters.empty() && x.type == DataType::UINT8 && plan.pointwise &&
      quantized::HasQuadProduct()) {
    quads = PackQuadFilters(plan, filters);
  }
  context.RequestScratch(IntegerConvolutionStep::ScratchBytes(plan, packed, requantized));
  return std::make_unique<IntegerConvolutionStep>(plan, o, std::move(filters), std::move(quads),
                                                  range);
}

}  // namespace

std::unique_ptr<Step> PrepareQLinearConv(PrepareContext& context) {
  return PrepareIntegerConvolution(context, kQLinear);
}

std::unique_ptr<Step> PrepareConvInteger(PrepareContext& context) {
  return PrepareIntegerConvolution(context, kInteger);
}

}  // namespace ns_qim::runtime
