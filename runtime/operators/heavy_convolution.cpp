// Conv: each group is one matrix product of its filters by its input unrolled into columns, the
// unrolling done panel by panel as the product asks for it, so that no whole copy is kept.
// Filters that each see one input channel (depthwise) slide directly over the plane instead.
#include <algorithm>
#include <string>

#include "runtime/operators/heavy.h"
#include "runtime/operators/heavy_gemm.h"
#include "runtime/operators/heavy_window.h"

namespace ns_qim::runtime {
namespace {

constexpr int64_t RoundUp(int64_t value, int64_t step) { return (value + step - 1) / step * step; }

// The outputs of one axis whose tap at `offset` from o * stride falls inside the input.
IndexRange Inside(const WindowAxis& axis, int64_t offset) {
  return InsideRange(axis.output, axis.stride, offset, axis.input);
}

// Offset of the tap `k` of an axis from o * stride.
int64_t TapOffset(const WindowAxis& axis, int64_t k) { return k * axis.dilation - axis.padBegin; }

// The input of one group unrolled: row (channel, kz, ky, kx), column (oz, oy, ox).
class UnrolledInput final : public PanelSource {
 public:
  UnrolledInput(const WindowGeometry& window, const float* channels)
      : window_(window), channels_(channels) {}

  // Each row of the block is gathered into a contiguous line first, which the copies of runs
  // along x favour, then dealt out to the panels eight values at a time. Gemm asks for at most
  // kColBlock columns at once.
  const float* Panels(int64_t k0, int64_t depth, int64_t start, int64_t count,
                      float* buffer) const override {
    const WindowAxis& az = window_.axes[0];
    const WindowAxis& ay = window_.axes[1];
    const WindowAxis& ax = window_.axes[2];
    const int64_t taps = window_.KernelVolume();
    const int64_t rowPlane = ay.output * ax.output;
    const int64_t padded = RoundUp(count, kRhsPanel);
    float line[kColBlock];
    for (int64_t k = 0; k < depth; ++k) {
      const int64_t row = k0 + k;
      const int64_t tap = row % taps;
      const float* channel = channels_ + row / taps * window_.InputPlane();
      const int64_t offZ = TapOffset(az, tap / (ay.kernel * ax.kernel));
      const int64_t offY = TapOffset(ay, tap / ax.kernel % ay.kernel);
      const int64_t offX = TapOffset(ax, tap % ax.kernel);
      const IndexRange across = Inside(ax, offX);
      int64_t oz = start / rowPlane;
      int64_t oy = start / ax.output % ay.output;
      int64_t ox = start % ax.output;
      float* target = line;
      for (int64_t j = 0; j < count;) {
        const int64_t end = std::min(ax.output, ox + count - j);
        const int64_t iz = oz * az.stride + offZ;
        const int64_t iy = oy * ay.stride + offY;
        const bool inside = iz >= 0 && iz < az.input && iy >= 0 && iy < ay.input;
        const int64_t lo = inside ? std::clamp(across.lo, ox, end) : end;
        const int64_t hi = inside ? std::clamp(across.hi, lo, end) : end;
        int64_t x = ox;
        for (; x < lo; ++x) *target++ = 0;
        if (x < hi) {
          const float* source = channel + (iz * ay.input + iy) * ax.input;
          const int64_t first = x * ax.stride + offX;
          if (ax.stride == 1) {
            std::copy_n(source + first, hi - x, target);
            target += hi - x;
            x = hi;
          }
          for (int64_t i = first; x < hi; ++x, i += ax.stride) *target++ = source[i];
        }
        for (; x < end; ++x) *target++ = 0;
        j += end - ox;
        ox = 0;
        if (++oy == ay.output) {
          oy = 0;
          ++oz;
        }
      }
      std::fill(line + count, line + padded, 0.0f);
      for (int64_t p = 0; p < padded; p += kRhsPanel) {
        std::copy_n(line + p, kRhsPanel, buffer + p * depth + k * kRhsPanel);
      }
    }
    return buffer;
  }

 private:
  const WindowGeometry& window_;
  const float* channels_;
};

struct ConvolutionShape : GroupedWindow {
  int64_t Depth() const { return GroupChannels() * window.KernelVolume(); }
  // A 1 x 1 filter over a single pixel, as a squeeze-and-excitation block applies after its
  // pooling: the filters are multiplied as the right operand, since the tile's columns would
  // otherwise hold one pixel and seven of padding.
  bool OnePixel() const {
    bool pointwise = window.KernelVolume() == 1 && window.OutputPlane() == 1;
    for (const WindowAxis& axis : window.axes) {
      pointwise = pointwise && axis.stride == 1 && axis.padBegin == 0 && axis.padEnd == 0;
    }
    return pointwise;
  }
  size_t ScratchFloats() const {
    return OnePixel() ? GemmScratchFloats(1, GroupFilters(), Depth())
                      : GemmScratchFloats(GroupFilters(), window.OutputPlane(), Depth());
  }
};

const float* Bias(std::span<const TensorView> inputs) {
  return inputs.size() > 2 ? inputs[2].Data<const float>() : nullptr;
}

class ConvolutionStep final : public Step {
 public:
  ConvolutionStep(const ConvolutionShape& shape, const Tensor* weights)
      : shape_(shape), weights_(weights) {
    const WindowGeometry& window = shape.window;
    pointwise_ = window.KernelVolume() == 1;
    for (const WindowAxis& axis : window.axes) {
      pointwise_ = pointwise_ && axis.stride == 1 && axis.padBegin == 0 && axis.padEnd == 0;
    }
  }

  // Packed once the step is kept, which a primitive library's claim or folding at load spares.
  void Finish(std::span<const Shape> /*inputs*/, std::span<const Shape> /*outputs*/) override {
    if (!weights_) return;
    const int64_t depth = shape_.Depth();
    for (int64_t g = 0; g < shape_.groups; ++g) {
      const float* filters = weights_->Data<float>() + g * shape_.GroupFilters() * depth;
      if (shape_.OnePixel()) {
        packed_.emplace_back(MatrixRef{filters, 1, depth}, shape_.GroupFilters(), depth, false);
      } else {
        packed_.emplace_back(MatrixRef{filters, depth, 1}, shape_.GroupFilters(), depth, true);
      }
    }
  }

  bool ReadsAtRun(size_t input) const override { return input != 1 || packed_.empty(); }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const ConvolutionShape& s = shape_;
    const int64_t inPlane = s.window.InputPlane();
    const int64_t outPlane = s.window.OutputPlane();
    const int64_t depth = s.Depth();
    const float* bias = Bias(inputs);
    auto* buffer = reinterpret_cast<float*>(scratch.data());
    for (int64_t n = 0; n < s.batch; ++n) {
      for (int64_t g = 0; g < s.groups; ++g) {
        const float* image =
            inputs[0].Data<const float>() + (n * s.channels + g * s.GroupChannels()) * inPlane;
        float* out = outputs[0].Data<float>() + (n * s.filters + g * s.GroupFilters()) * outPlane;
        for (int64_t m = 0; bias && m < s.GroupFilters(); ++m) {
          std::fill_n(out + m * outPlane, outPlane, bias[g * s.GroupFilters() + m]);
        }
        // Packed weights are not handed to the step, whose view of them then has no data.
        const float* given = packed_.empty()
                                 ? inputs[1].Data<const float>() + g * s.GroupFilters() * depth
                                 : nullptr;
        if (s.OnePixel()) {
          // The pixel's channels as one row, times the filters transposed: a row of outputs.
          const StridedPanels strided({given, 1, depth}, false);
          const PanelSource& filters =
              packed_.empty() ? static_cast<const PanelSource&>(strided) : packed_[g];
          Gemm(1, s.GroupFilters(), depth, StridedPanels({image, depth, inPlane}, true), filters, 1,
               bias != nullptr, out, s.GroupFilters(), buffer);
          continue;
        }
        const StridedPanels strided({given, depth, 1}, true);
        const PanelSource& filters =
            packed_.empty() ? static_cast<const PanelSource&>(strided) : packed_[g];
        const auto multiply = [&](const PanelSource& columns) {
          Gemm(s.GroupFilters(), outPlane, depth, filters, columns, 1, bias != nullptr, out,
               outPlane, buffer);
        };
        if (pointwise_) {
          multiply(StridedPanels({image, inPlane, 1}, false));
        } else {
          multiply(UnrolledInput(s.window, image));
        }
      }
    }
  }

 private:
  ConvolutionShape shape_;
  const Tensor* weights_;  // Where they are known at load.
  bool pointwise_ = false;
  std::vector<PackedPanels> packed_;
};

// The taps along x of a filter that reads a single input channel: where each falls inside the
// input, and the stretch of outputs where all of them do. Worked out once, as they hold for
// every row.
struct RowTaps {
  int64_t stride = 1;
  std::vector<int64_t> offset;
  std::vector<IndexRange> inside;
  IndexRange all = {0, 0};

  explicit RowTaps(const WindowAxis& ax) : stride(ax.stride) {
    all = {0, ax.output};
    for (int64_t k = 0; k < ax.kernel; ++k) {
      offset.push_back(TapOffset(ax, k));
      inside.push_back(Inside(ax, offset.back()));
      all = {std::max(all.lo, inside.back().lo), std::min(all.hi, inside.back().hi)};
    }
    all.hi = std::max(all.lo, all.hi);
  }
};

// At unit stride the taps of a row go together where all fall inside, one by one at the borders.
template <int Width>
void AddRowFused(const RowTaps& taps, const float* in, const float* weights, float* out) {
  for (int k = 0; k < Width; ++k) {
    const IndexRange inside = taps.inside[k];
    const int64_t offset = taps.offset[k];
    for (int64_t x = inside.lo; x < std::min(taps.all.lo, inside.hi); ++x) {
      out[x] += weights[k] * in[x + offset];
    }
    for (int64_t x = std::max(taps.all.hi, inside.lo); x < inside.hi; ++x) {
      out[x] += weights[k] * in[x + offset];
    }
  }
  int64_t offsets[Width];
  float w[Width];
  for (int k = 0; k < Width; ++k) offsets[k] = taps.offset[k], w[k] = weights[k];
  for (int64_t x = taps.all.lo; x < taps.all.hi; ++x) {
    float sum = out[x];
    for (int k = 0; k < Width; ++k) sum += w[k] * in[x + offsets[k]];
    out[x] = sum;
  }
}

void AddRow(const RowTaps& taps, const float* in, const float* weights, float* out) {
  const auto width = static_cast<int64_t>(taps.offset.size());
  if (taps.stride == 1 && width == 3) return AddRowFused<3>(taps, in, weights, out);
  if (taps.stride == 1 && width == 5) return AddRowFused<5>(taps, in, weights, out);
  for (int64_t k = 0; k < width; ++k) {
    const IndexRange inside = taps.inside[k];
    const int64_t offset = taps.offset[k];
    for (int64_t x = inside.lo; x < inside.hi; ++x) {
      out[x] += weights[k] * in[x * taps.stride + offset];
    }
  }
}

class DepthwiseStep final : public Step {
 public:
  explicit DepthwiseStep(const ConvolutionShape& shape)
      : shape_(shape), taps_(shape.window.axes[2]) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const ConvolutionShape& s = shape_;
    const int64_t inPlane = s.window.InputPlane();
    const int64_t outPlane = s.window.OutputPlane();
    const int64_t taps = s.window.KernelVolume();
    const float* bias = Bias(inputs);
    for (int64_t n = 0; n < s.batch; ++n) {
      for (int64_t m = 0; m < s.filters; ++m) {
        const int64_t channel = m / s.GroupFilters();
        Plane(inputs[0].Data<const float>() + (n * s.channels + channel) * inPlane,
              inputs[1].Data<const float>() + m * taps, bias ? bias[m] : 0.0f,
              outputs[0].Data<float>() + (n * s.filters + m) * outPlane);
      }
    }
  }

 private:
  void Plane(const float* in, const float* weights, float bias, float* out) const {
    const auto& [az, ay, ax] = shape_.window.axes;
    std::fill_n(out, shape_.window.OutputPlane(), bias);
    for (int64_t oz = 0; oz < az.output; ++oz) {
      for (int64_t oy = 0; oy < ay.output; ++oy) {
        float* outRow = out + (oz * ay.output + oy) * ax.output;
        for (int64_t kz = 0; kz < az.kernel; ++kz) {
          const int64_t iz = oz * az.stride + TapOffset(az, kz);
          if (iz < 0 || iz >= az.input) continue;
          for (int64_t ky = 0; ky < ay.kernel; ++ky) {
            const int64_t iy = oy * ay.stride + TapOffset(ay, ky);
            if (iy < 0 || iy >= ay.input) continue;
            AddRow(taps_, in + (iz * ay.input + iy) * ax.input,
                   weights + (kz * ay.kernel + ky) * ax.kernel, outRow);
          }
        }
      }
    }
  }

  ConvolutionShape shape_;
  RowTaps taps_;
};

}  // namespace

std::unique_ptr<Step> PrepareConv(PrepareContext& context) {
  CheckWindowOperands(context, "convolution");
  const ValueInfo& x = context.Input(0);
  const ValueInfo& w = context.Input(1);
  ConvolutionShape shape;
  shape.batch = x.shape[0];
  shape.channels = x.shape[1];
  shape.filters = w.shape[0];
  shape.groups = context.Int("group", 1);
  if (shape.groups < 1 || shape.groups > shape.channels || shape.channels % shape.groups != 0 ||
      shape.filters % shape.groups != 0) {
    context.Refuse("group " + std::to_string(shape.groups) + " does not divide " +
                   std::to_string(shape.channels) + " channels and " +
                   std::to_string(shape.filters) + " filters");
  }
  if (w.shape[1] != shape.GroupChannels()) {
    context.Refuse("the weights expect " + std::to_string(w.shape[1]) + " channels in a group of " +
                   std::to_string(shape.GroupChannels()));
  }
  if (context.HasInput(2)) {
    const ValueInfo& b = context.Input(2);
    if (b.type != DataType::FLOAT || b.shape != Shape{shape.filters}) {
      context.Refuse("the bias is not a float vector of one value per filter");
    }
  }
  shape.window = ReadWindow(context, x.shape, std::span(w.shape).subspan(2), true);
  SizeForwardWindow(shape.window, false);
  context.SetOutput(0, DataType::FLOAT,
                    WindowOutputShape(shape.window, shape.batch, shape.filters));
  context.AddWork(WorkProduct({shape.batch, shape.filters, shape.window.OutputPlane(),
                               shape.GroupChannels(), shape.window.KernelVolume()}));
  if (shape.GroupChannels() == 1 && shape.groups > 1) {
    return std::make_unique<DepthwiseStep>(shape);
  }
  context.RequestScratch(shape.ScratchFloats() * sizeof(float));
  return std::make_unique<ConvolutionStep>(shape, w.constant);
}

}  // namespace ns_qim::runtime
