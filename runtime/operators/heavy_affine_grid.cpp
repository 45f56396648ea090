// AffineGrid (opset 20): for each item, the sampling grid that its affine matrix theta maps the
// output's normalised coordinates to, in the layout that GridSample reads: (N, H, W, 2) from a
// 2 x 3 theta, (N, D, H, W, 3) from a 3 x 4 one. Coordinates run from -1 to 1 across the image,
// at pixel centres, or at the corner pixels' centres with align_corners.
#include <array>
#include <string>

#include "runtime/limits.h"
#include "runtime/operators/heavy.h"
#include "runtime/operators/heavy_window.h"

namespace ns_qim::runtime {
namespace {

class AffineGridStep final : public Step {
 public:
  // `extents` are those of the output's two or three spatial axes, outermost first.
  AffineGridStep(int64_t items, std::vector<int64_t> extents, bool alignCorners)
      : items_(items), extents_(std::move(extents)), alignCorners_(alignCorners) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const size_t dims = extents_.size();
    const float* theta = inputs[0].Data<const float>();
    float* grid = outputs[0].Data<float>();
    int64_t points = 1;
    for (const int64_t extent : extents_) points *= extent;
    std::array<double, 4> base = {1, 1, 1, 1};  // At most three coordinates and the 1.
    for (int64_t n = 0; n < items_; ++n, theta += dims * (dims + 1)) {
      for (int64_t p = 0; p < points; ++p) {
        // The point's coordinates, x first as the grid stores them, then the constant 1.
        for (size_t d = 0, rest = static_cast<size_t>(p); d < dims; ++d) {
          const size_t axis = dims - 1 - d;
          const auto extent = static_cast<size_t>(extents_[axis]);
          base[d] = Normalised(static_cast<int64_t>(rest % extent), extents_[axis]);
          rest /= extent;
        }
        for (size_t row = 0; row < dims; ++row, ++grid) {
          double sum = 0;
          for (size_t k = 0; k <= dims; ++k) sum += theta[row * (dims + 1) + k] * base[k];
          *grid = static_cast<float>(sum);
        }
      }
    }
  }

 private:
  double Normalised(int64_t index, int64_t extent) const {
    const auto i = static_cast<double>(index);
    const auto size = static_cast<double>(extent);
    if (alignCorners_) return extent == 1 ? 0.0 : 2 * i / (size - 1) - 1;
    return (2 * i + 1) / size - 1;
  }

  int64_t items_;
  std::vector<int64_t> extents_;
  bool alignCorners_;
};

std::unique_ptr<Step> PrepareAffineGrid(PrepareContext& context) {
  const ValueInfo& theta = context.Input(0);
  if (theta.type != DataType::FLOAT) context.Refuse("only a float theta is supported");
  const std::vector<int64_t> size = context.ConstantInts(1);
  if (size.size() != 4 && size.size() != 5) {
    context.Refuse("size must be (N, C, H, W) or (N, C, D, H, W)");
  }
  const size_t dims = size.size() - 2;
  const Shape expected = {size[0], static_cast<int64_t>(dims), static_cast<int64_t>(dims) + 1};
  if (theta.shape != expected) {
    context.Refuse("theta must hold one " + std::to_string(dims) + " x " +
                   std::to_string(dims + 1) + " matrix for each of the " + std::to_string(size[0]) +
                   " items that size gives");
  }
  Shape out = {size[0]};
  int64_t elements = static_cast<int64_t>(dims);
  for (size_t d = 2; d < size.size(); ++d) {
    if (size[d] < 1) context.Refuse("size holds an empty or negative extent");
    out.push_back(size[d]);
  }
  for (const int64_t extent : out) elements = WorkProduct({elements, extent});
  if (size[0] < 0 || elements > kMaxTensorElements) context.Refuse("the grid would be too large");
  out.push_back(static_cast<int64_t>(dims));
  context.SetOutput(0, DataType::FLOAT, out);
  context.AddWork(WorkProduct({elements, static_cast<int64_t>(dims) + 1}));
  return std::make_unique<AffineGridStep>(size[0], Shape(size.begin() + 2, size.end()),
                                          context.Int("align_corners", 0) != 0);
}

constexpr OperatorEntry kOperators[] = {
    {"AffineGrid", PrepareAffineGrid, 20},
};

}  // namespace

std::span<const OperatorEntry> GridOperators() { return kOperators; }

}  // namespace ns_qim::runtime
