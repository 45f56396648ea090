// Col2Im (opset 18): the columns of sliding blocks summed back into an image, the inverse
// arrangement of the columns that a convolution by matrix product reads. One to three spatial
// axes, read by the window reader of the other windowed operators; where blocks overlap, their
// values add.
#include <algorithm>
#include <string>
#include <vector>

#include "runtime/limits.h"
#include "runtime/operators/heavy.h"
#include "runtime/operators/heavy_window.h"

namespace ns_qim::runtime {
namespace {

// Beyond this, an image extent is a damaged file; the window reader bounds the rest.
constexpr int64_t kLargestImageExtent = int64_t{1} << 30;

// The image is the window's input, a block its kernel, and the places of the blocks its output:
// column l of tap k adds to the pixel that tap k of the window at place l reads.
class Col2ImStep final : public Step {
 public:
  Col2ImStep(const WindowGeometry& window, int64_t planes) : window_(window), planes_(planes) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const float* columns = inputs[0].Data<const float>();
    float* image = outputs[0].Data<float>();
    const auto& [depth, height, width] = window_.axes;
    const int64_t imageVolume = window_.InputPlane(), places = window_.OutputPlane();
    std::fill_n(image, planes_ * imageVolume, 0.0f);
    for (int64_t plane = 0; plane < planes_; ++plane, image += imageVolume) {
      for (int64_t kd = 0; kd < depth.kernel; ++kd) {
        for (int64_t kh = 0; kh < height.kernel; ++kh) {
          for (int64_t kw = 0; kw < width.kernel; ++kw, columns += places) {
            AddTap(columns, image, Offsets{kd, kh, kw});
          }
        }
      }
    }
  }

 private:
  struct Offsets {
    int64_t depth, height, width;  // The tap within the block.
  };

  // Adds one tap's column, a value for each place of the block, into the image.
  void AddTap(const float* column, float* image, Offsets tap) const {
    const auto& [depth, height, width] = window_.axes;
    const int64_t z0 = tap.depth * depth.dilation - depth.padBegin;
    const int64_t y0 = tap.height * height.dilation - height.padBegin;
    const int64_t x0 = tap.width * width.dilation - width.padBegin;
    const IndexRange zs = InsideRange(depth.output, depth.stride, z0, depth.input);
    const IndexRange ys = InsideRange(height.output, height.stride, y0, height.input);
    const IndexRange xs = InsideRange(width.output, width.stride, x0, width.input);
    for (int64_t oz = zs.lo; oz < zs.hi; ++oz) {
      for (int64_t oy = ys.lo; oy < ys.hi; ++oy) {
        const float* values = column + (oz * height.output + oy) * width.output;
        float* row =
            image +
            ((oz * depth.stride + z0) * height.input + oy * height.stride + y0) * width.input + x0;
        for (int64_t ox = xs.lo; ox < xs.hi; ++ox) row[ox * width.stride] += values[ox];
      }
    }
  }

  WindowGeometry window_;
  int64_t planes_;
};

std::unique_ptr<Step> PrepareCol2Im(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  if (x.type != DataType::FLOAT) context.Refuse("only float columns are supported");
  if (x.shape.size() != 3) context.Refuse("the columns must be of shape (N, C * block, L)");
  const std::vector<int64_t> image = context.ConstantInts(1);
  const std::vector<int64_t> block = context.ConstantInts(2);
  if (image.empty() || block.size() != image.size()) {
    context.Refuse("image_shape and block_shape must name the same spatial axes");
  }
  for (const int64_t extent : image) {
    if (extent < 1 || extent > kLargestImageExtent) {
      context.Refuse("an image extent of " + std::to_string(extent) + " is not supported");
    }
  }
  // The pads are given; the reader would otherwise choose them.
  if (context.FindAttribute("auto_pad")) context.Refuse("auto_pad is not an attribute of Col2Im");
  Shape imageShape = {x.shape[0], 1};
  imageShape.insert(imageShape.end(), image.begin(), image.end());
  WindowGeometry window = ReadWindow(context, imageShape, block, true);
  SizeForwardWindow(window, false);

  // Each factor is at most 2^30 here: their products saturate rather than overflow.
  int64_t blockVolume = 1, places = 1;
  for (const WindowAxis& axis : window.axes) {
    blockVolume = WorkProduct({blockVolume, axis.kernel});
    places = WorkProduct({places, axis.output});
  }
  if (x.shape[1] % blockVolume != 0 || x.shape[2] != places) {
    context.Refuse("columns of shape [" + std::to_string(x.shape[1]) + ", " +
                   std::to_string(x.shape[2]) + "] do not hold blocks of " +
                   std::to_string(blockVolume) + " values at " + std::to_string(places) +
                   " places");
  }
  Shape out = {x.shape[0], x.shape[1] / blockVolume};
  out.insert(out.end(), image.begin(), image.end());
  int64_t elements = 1;
  for (const int64_t extent : out) elements = WorkProduct({elements, extent});
  if (elements > kMaxTensorElements) context.Refuse("the image would be too large");
  context.SetOutput(0, DataType::FLOAT, out);
  context.AddWork(WorkProduct({ElementCount(x.shape), static_cast<int64_t>(image.size())}));
  return std::make_unique<Col2ImStep>(window, x.shape[0] * out[1]);
}

constexpr OperatorEntry kOperators[] = {
    {"Col2Im", PrepareCol2Im, 18},
};

}  // namespace

std::span<const OperatorEntry> Col2ImOperators() { return kOperators; }

}  // namespace ns_qim::runtime
