// DeformConv (opset 19) over images: a convolution whose every tap is moved, for each output
// pixel, by an offset that the graph computes, and optionally weighted by a mask. A moved tap
// reads the input bilinearly, with zeros outside it.
//
// Each item's taps are first gathered into columns (channel and tap by output pixel), and each
// group's filters then multiply its columns.
#include <cmath>
#include <string>

#include "runtime/limits.h"
#include "runtime/operators/heavy.h"
#include "runtime/operators/heavy_window.h"

namespace ns_qim::runtime {
namespace {

// Sizes settled once at preparation and copied into the step, so that a run never looks at a
// shape. Only the leading pads are kept, since they shift where a tap lands, while outH and outW
// already hold the resulting output size.
struct Deformation {
  int64_t batch = 0, channels = 0, height = 0, width = 0;
  int64_t filters = 0, groups = 1, offsetGroups = 1;
  int64_t kernelH = 1, kernelW = 1;
  int64_t strideH = 1, strideW = 1, dilationH = 1, dilationW = 1, padTop = 0, padLeft = 0;
  int64_t outH = 0, outW = 0;
  int64_t Taps() const { return kernelH * kernelW; }
  int64_t Pixels() const { return outH * outW; }
};

// The input plane at (y, x), bilinearly, each corner outside the plane counting as zero.
float Bilinear(const float* plane, int64_t height, int64_t width, double y, double x) {
  // Floor rather than a plain cast, which would round negative positions towards zero. At y =
  // -0.25 it gives row -1 and fy = 0.75, so row 0 still counts for 0.75.
  const double y0 = std::floor(y), x0 = std::floor(x);
  const double fy = y - y0, fx = x - x0;
  const auto top = static_cast<int64_t>(y0), left = static_cast<int64_t>(x0);
  double sum = 0;
  for (int64_t dy = 0; dy < 2; ++dy) {
    const int64_t row = top + dy;
    // Skipping a corner leaves the other weights as they are, so values fade to zero across the
    // border. It also guards the read at y = height - 1, where the second row has weight 0 but
    // lies past the plane.
    if (row < 0 || row >= height) continue;
    const double wy = dy ? fy : 1 - fy;
    for (int64_t dx = 0; dx < 2; ++dx) {
      const int64_t column = left + dx;
      if (column < 0 || column >= width) continue;
      sum += wy * (dx ? fx : 1 - fx) * plane[row * width + column];
    }
  }
  return static_cast<float>(sum);
}

class DeformConvStep final : public Step {
 public:
  explicit DeformConvStep(const Deformation& d) : d_(d) {}

  // Room for the gathered columns of a single batch item, which the next item overwrites. With 8
  // channels, 9 taps and 100 output pixels that is 7200 floats.
  static size_t ScratchBytes(const Deformation& d) {
    return static_cast<size_t>(d.channels * d.Taps() * d.Pixels()) * sizeof(float);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const int64_t taps = d_.Taps(), pixels = d_.Pixels();
    const int64_t plane = d_.height * d_.width;
    const float* weights = inputs[1].Data<const float>();
    // An optional input may be missing in two ways: the list ends before it, or its view holds no
    // data. Both give a null pointer here, and the mask below is treated alike.
    const float* bias =
        inputs.size() > 3 && inputs[3].data ? inputs[3].Data<const float>() : nullptr;
    auto* columns = reinterpret_cast<float*>(scratch.data());
    for (int64_t n = 0; n < d_.batch; ++n) {
      const float* x = inputs[0].Data<const float>() + n * d_.channels * plane;
      const float* offsets =
          inputs[2].Data<const float>() + n * d_.offsetGroups * 2 * taps * pixels;
      const float* mask = inputs.size() > 4 && inputs[4].data
                              ? inputs[4].Data<const float>() + n * d_.offsetGroups * taps * pixels
                              : nullptr;
      // Gather writes each element that Multiply reads, so the scratch needs no clearing between
      // items.
      Gather(x, offsets, mask, columns);
      Multiply(weights, bias, columns, outputs[0].Data<float>() + n * d_.filters * pixels);
    }
  }

 private:
  // columns[(c * taps + k) * pixels + p]: channel c's tap k for output pixel p.
  void Gather(const float* x, const float* offsets, const float* mask, float* columns) const {
    const int64_t taps = d_.Taps(), pixels = d_.Pixels();
    const int64_t groupChannels = d_.channels / d_.offsetGroups;
    for (int64_t c = 0; c < d_.channels; ++c) {
      // Channels of one offset group share their offsets and mask. This split is independent of
      // the filter groups: 4 channels in 2 offset groups put channels 2 and 3 in g = 1, whatever
      // d_.groups is.
      const int64_t g = c / groupChannels;
      const float* plane = x + c * d_.height * d_.width;
      for (int64_t k = 0; k < taps; ++k) {
        // Each tap owns two consecutive planes, the y offsets and then the x offsets. For g = 1, 9
        // taps and k = 2 they are planes 22 and 23.
        const float* dy = offsets + (g * 2 * taps + 2 * k) * pixels;
        const float* dx = dy + pixels;
        const float* m = mask ? mask + (g * taps + k) * pixels : nullptr;
        const int64_t ky = k / d_.kernelW, kx = k % d_.kernelW;
        float* out = columns + (c * taps + k) * pixels;
        for (int64_t p = 0; p < pixels; ++p) {
          const int64_t oy = p / d_.outW, ox = p % d_.outW;
          // The regular grid position is exact in integers before the fractional offset is added.
          // With oy = 2, stride 2, pad 1, ky = 1 and dilation 1 it is 4, and an offset of -0.5
          // moves it to 3.5, halfway between rows 3 and 4.
          const double y =
              static_cast<double>(oy * d_.strideH - d_.padTop + ky * d_.dilationH) + dy[p];
          const double xx =
              static_cast<double>(ox * d_.strideW - d_.padLeft + kx * d_.dilationW) + dx[p];
          const float value = Bilinear(plane, d_.height, d_.width, y, xx);
          out[p] = m ? value * m[p] : value;
        }
      }
    }
  }

  // Accumulates whole columns into a filter's output plane, so the inner loop walks contiguous
  // memory. The bias fill comes first because the sums are added onto it.
  void Multiply(const float* weights, const float* bias, const float* columns, float* y) const {
    const int64_t pixels = d_.Pixels();
    const int64_t groupFilters = d_.filters / d_.groups;
    const int64_t depth = d_.channels / d_.groups * d_.Taps();  // Columns of one group.
    for (int64_t f = 0; f < d_.filters; ++f, y += pixels) {
      const float* row = weights + f * depth;
      // Channel is the outermost index of the columns, so a group's rows are adjacent. With 6
      // filters in 2 groups, filter 4 belongs to group 1 and starts depth rows in.
      const float* group = columns + (f / groupFilters) * depth * pixels;
      std::fill_n(y, pixels, bias ? bias[f] : 0.0f);
      for (int64_t r = 0; r < depth; ++r) {
        const float w = row[r];
        const float* column = group + r * pixels;
        for (int64_t p = 0; p < pixels; ++p) y[p] += w * column[p];
      }
    }
  }

  Deformation d_;
};

// Demands an exact match, with no broadcasting, because Run indexes these inputs from the
// Deformation alone. The name serves only the message.
void RequireShape(const PrepareContext& context, size_t index, const Shape& shape,
                  const char* name) {
  const ValueInfo& info = context.Input(index);
  if (info.type != DataType::FLOAT || info.shape != shape) {
    PrepareContext::Refuse(std::string(name) +
                           " is not of the FLOAT shape that the input and weights give");
  }
}

std::unique_ptr<Step> PrepareDeformConv(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  const ValueInfo& w = context.Input(1);
  if (x.type != DataType::FLOAT || w.type != DataType::FLOAT) {
    context.Refuse("only float inputs and weights are supported");
  }
  if (x.shape.size() != 4 || w.shape.size() != 4) {
    context.Refuse("only images (N, C, H, W) are supported");
  }
  Deformation d;
  d.batch = x.shape[0], d.channels = x.shape[1], d.height = x.shape[2], d.width = x.shape[3];
  d.filters = w.shape[0], d.kernelH = w.shape[2], d.kernelW = w.shape[3];
  d.groups = context.Int("group", 1);
  d.offsetGroups = context.Int("offset_group", 1);
  // The tests against 1 come first so that the remainders after them never divide by zero.
  if (d.groups < 1 || d.offsetGroups < 1 || d.channels % d.groups != 0 ||
      d.filters % d.groups != 0 || d.channels % d.offsetGroups != 0 ||
      w.shape[1] * d.groups != d.channels) {
    context.Refuse("group and offset_group do not divide the channels and filters");
  }
  // The window attributes read as a convolution's, with the kernel of the weights.
  WindowGeometry window = ReadWindow(context, x.shape, std::span(w.shape).subspan(2), true);
  if (window.autoPad != AutoPad::NOTSET) context.Refuse("auto_pad is not defined for DeformConv");
  SizeForwardWindow(window, false);
  const WindowAxis& rows = window.Node(0);
  const WindowAxis& columns = window.Node(1);
  d.strideH = rows.stride, d.strideW = columns.stride;
  d.dilationH = rows.dilation, d.dilationW = columns.dilation;
  d.padTop = rows.padBegin, d.padLeft = columns.padBegin;
  d.outH = rows.output, d.outW = columns.output;
  RequireShape(context, 2, {d.batch, d.offsetGroups * 2 * d.Taps(), d.outH, d.outW}, "offset");
  if (context.InputCount() > 3 && context.HasInput(3)) RequireShape(context, 3, {d.filters}, "B");
  if (context.InputCount() > 4 && context.HasInput(4)) {
    RequireShape(context, 4, {d.batch, d.offsetGroups * d.Taps(), d.outH, d.outW}, "mask");
  }
  // Bounded before ScratchBytes repeats the product. The batch is left out, as only one item is
  // gathered at a time.
  const int64_t gathered = WorkProduct({d.channels, d.Taps(), d.Pixels()});
  if (gathered > kMaxTensorElements) context.Refuse("the gathered taps would be too large");
  context.SetOutput(0, DataType::FLOAT, {d.batch, d.filters, d.outH, d.outW});
  context.RequestScratch(DeformConvStep::ScratchBytes(d));
  // Each gathered value meets every filter of its group once, hence filters / groups. With 8
  // filters in 2 groups the last factor is 4 + 4 = 8.
  context.AddWork(WorkProduct({d.batch, gathered, d.filters / d.groups + 4}));
  return std::make_unique<DeformConvStep>(d);
}

constexpr OperatorEntry kOperators[] = {
    {"DeformConv", PrepareDeformConv, 19},
};

}  // namespace

// The span refers to a table of static storage, so it stays valid after the call.
std::span<const OperatorEntry> DeformableOperators() { return kOperators; }

}  // namespace ns_qim::runtime
