// GridSample: each output point reads the map (N, C, spatial...) at a position that the grid
// gives in coordinates normalised to [-1, 1], by nearest, linear or cubic interpolation.
//
// Along each spatial axis a point becomes a few taps, an index and a weight each; the taps of the
// axes multiply out into the point's taps, which every channel then shares. A tap outside the map
// reads 0 with padding "zeros"; "border" and "reflection" move the position into the map first
// (for the cubic taps, each tap by itself, so that the tail of the kernel reads real values).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "runtime/operators/elementwise_loops.h"
#include "runtime/operators/sampling.h"

namespace ns_qim::runtime {
namespace {

enum class Interpolation : uint8_t { NEAREST, LINEAR, CUBIC };
enum class Padding : uint8_t { ZEROS, BORDER, REFLECTION };

struct GridOptions {
  Interpolation mode = Interpolation::LINEAR;
  Padding padding = Padding::ZEROS;
  bool alignCorners = false;
};

constexpr int kMaxSpatial = 3;
constexpr int kMaxAxisTaps = 4;
// Cubic taps exist only on planes, so a point has at most 4 x 4 taps; linear ones on volumes 8.
constexpr int kMaxPointTaps = 16;
// The kernel of the cubic taps, as image libraries commonly weight them.
constexpr double kCubicA = -0.75;

struct AxisTaps {
  int count = 0;  // Taps outside the map are left out, and so read 0.
  std::array<int64_t, kMaxAxisTaps> index{};
  std::array<double, kMaxAxisTaps> weight{};

  void Add(double position, double w, int64_t size) {
    if (!(position >= 0 && position <= static_cast<double>(size - 1))) return;
    index[count] = static_cast<int64_t>(position);
    weight[count] = w;
    ++count;
  }
};

// The pixel position of a normalised coordinate: -1 and 1 are the centres of the end pixels when
// the corners are aligned, and their outer edges otherwise.
double Unnormalize(double g, int64_t size, bool alignCorners) {
  const double n = static_cast<double>(size);
  return alignCorners ? (g + 1) / 2 * (n - 1) : ((g + 1) * n - 1) / 2;
}

// Folds x into [low, high] by reflecting it at the bounds as often as it takes.
double Reflect(double x, double low, double high) {
  const double span = high - low;
  if (span <= 0) return low;
  const double distance = std::fabs(x - low);
  const double flips = std::floor(distance / span);
  const double extra = distance - flips * span;
  return std::fmod(flips, 2) == 0 ? low + extra : high - extra;
}

// Moves a position into [0, size - 1] as the padding says; with zeros it stays where it is.
// Reflection is at the end pixels' centres when the corners are aligned and at their outer
// edges otherwise, after which the half pixel beyond each centre is clamped.
double Pad(double x, int64_t size, const GridOptions& options) {
  const double last = static_cast<double>(size - 1);
  if (options.padding == Padding::ZEROS) return x;
  if (options.padding == Padding::REFLECTION) {
    x = options.alignCorners ? Reflect(x, 0, last) : Reflect(x, -0.5, last + 0.5);
  }
  return std::clamp(x, 0.0, last);
}

double CubicWeight(double d) {
  d = std::fabs(d);
  if (d <= 1) return ((kCubicA + 2) * d - (kCubicA + 3)) * d * d + 1;
  if (d < 2) return ((kCubicA * d - 5 * kCubicA) * d + 8 * kCubicA) * d - 4 * kCubicA;
  return 0;
}

// The taps along one axis of `size` pixels for the normalised coordinate g. A coordinate that
// is not finite has none, so that its point reads 0 whatever the padding.
AxisTaps TapsOf(float g, int64_t size, const GridOptions& options) {
  AxisTaps taps;
  if (!std::isfinite(g)) return taps;
  double x = Unnormalize(g, size, options.alignCorners);
  if (options.mode == Interpolation::CUBIC) {
    const double base = std::floor(x);
    const double t = x - base;
    for (int k = 0; k < 4; ++k) {
      const double weight = CubicWeight(t - (k - 1));
      taps.Add(Pad(base + (k - 1), size, options), weight, size);
    }
    return taps;
  }
  x = Pad(x, size, options);
  if (options.mode == Interpolation::NEAREST) {
    // Halves go to the even neighbour, in the default rounding mode.
    taps.Add(std::nearbyint(x), 1, size);
    return taps;
  }
  const double base = std::floor(x);
  const double t = x - base;
  taps.Add(base, 1 - t, size);
  taps.Add(base + 1, t, size);
  return taps;
}

class GridSampleStep final : public Step {
 public:
  // `map` is (N, C, spatial...) and `grid` (N, points..., spatial rank).
  GridSampleStep(GridOptions options, const Shape& map, const Shape& grid) : options_(options) {
    rank_ = static_cast<int>(map.size()) - 2;
    batch_ = map[0];
    channels_ = map[1];
    for (int d = 0; d < rank_; ++d) size_[d] = map[2 + d];
    mapPlane_ = ElementCount(std::span(map).subspan(2));
    points_ = ElementCount(std::span(grid).subspan(1, grid.size() - 2));
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte>) override {
    const float* map = inputs[0].Data<const float>();
    const float* grid = inputs[1].Data<const float>();
    float* y = outputs[0].Data<float>();
    std::array<int64_t, kMaxPointTaps> offset{};
    std::array<double, kMaxPointTaps> weight{};
    for (int64_t n = 0; n < batch_; ++n) {
      const float* image = map + n * channels_ * mapPlane_;
      float* out = y + n * channels_ * points_;
      for (int64_t p = 0; p < points_; ++p) {
        const float* g = grid + (n * points_ + p) * rank_;
        const int count = PointTaps(g, offset, weight);
        for (int64_t c = 0; c < channels_; ++c) {
          const float* plane = image + c * mapPlane_;
          double sum = 0;
          for (int k = 0; k < count; ++k) sum += weight[k] * plane[offset[k]];
          out[c * points_ + p] = static_cast<float>(sum);
        }
      }
    }
  }

 private:
  // Multiplies out the taps of the axes. The grid lists the innermost axis first.
  int PointTaps(const float* g, std::array<int64_t, kMaxPointTaps>& offset,
                std::array<double, kMaxPointTaps>& weight) const {
    int count = 1;
    offset[0] = 0;
    weight[0] = 1;
    for (int d = 0; d < rank_; ++d) {
      const AxisTaps taps = TapsOf(g[rank_ - 1 - d], size_[d], options_);
      std::array<int64_t, kMaxPointTaps> nextOffset{};
      std::array<double, kMaxPointTaps> nextWeight{};
      int next = 0;
      for (int k = 0; k < count; ++k) {
        for (int j = 0; j < taps.count; ++j, ++next) {
          nextOffset[next] = offset[k] * size_[d] + taps.index[j];
          nextWeight[next] = weight[k] * taps.weight[j];
        }
      }
      offset = nextOffset;
      weight = nextWeight;
      count = next;
    }
    return count;
  }

  GridOptions options_;
  int rank_ = 2;
  int64_t batch_ = 0;
  int64_t channels_ = 0;
  std::array<int64_t, kMaxSpatial> size_{};
  int64_t mapPlane_ = 0;
  int64_t points_ = 0;
};

struct ModeName {
  std::string_view name;
  Interpolation mode;
};
constexpr ModeName kModes16[] = {{"bilinear", Interpolation::LINEAR},
                                 {"nearest", Interpolation::NEAREST},
                                 {"bicubic", Interpolation::CUBIC}};
constexpr ModeName kModes20[] = {{"linear", Interpolation::LINEAR},
                                 {"nearest", Interpolation::NEAREST},
                                 {"cubic", Interpolation::CUBIC}};

GridOptions OptionsOf(const PrepareContext& context, std::span<const ModeName> modes,
                      std::string_view fallback) {
  GridOptions options;
  const std::string mode = context.String("mode", fallback);
  const auto named = std::ranges::find(modes, mode, &ModeName::name);
  if (named == modes.end()) PrepareContext::Refuse("mode " + mode + " is not supported");
  options.mode = named->mode;
  const std::string padding = context.String("padding_mode", "zeros");
  if (padding == "zeros") {
    options.padding = Padding::ZEROS;
  } else if (padding == "border") {
    options.padding = Padding::BORDER;
  } else if (padding == "reflection") {
    options.padding = Padding::REFLECTION;
  } else {
    PrepareContext::Refuse("padding_mode " + padding + " is not supported");
  }
  options.alignCorners = context.Int("align_corners", 0) != 0;
  return options;
}

std::unique_ptr<Step> PrepareGridSample(PrepareContext& context, const GridOptions& options,
                                        int minSpatial, int maxSpatial) {
  if (context.InputCount() != 2) PrepareContext::Refuse("two operands are needed");
  const ValueInfo& map = context.Input(0);
  const ValueInfo& grid = context.Input(1);
  if (map.type != DataType::FLOAT || grid.type != DataType::FLOAT) {
    PrepareContext::Refuse(std::string("a map of ") + TypeName(map.type) + " and a grid of " +
                           TypeName(grid.type) + " are not supported; both must be FLOAT");
  }
  const int rank = static_cast<int>(map.shape.size()) - 2;
  if (rank < minSpatial || rank > maxSpatial) {
    PrepareContext::Refuse("a map of shape " + ShapeText(map.shape) + " is not supported");
  }
  if (options.mode == Interpolation::CUBIC && rank != 2) {
    PrepareContext::Refuse("cubic interpolation is supported on planes only, not on a map of " +
                           ShapeText(map.shape));
  }
  if (grid.shape.size() != map.shape.size() || grid.shape[0] != map.shape[0] ||
      grid.shape.back() != rank) {
    PrepareContext::Refuse("a grid of shape " + ShapeText(grid.shape) + " does not fit a map of " +
                           ShapeText(map.shape));
  }
  for (int d = 0; d < rank; ++d) {
    if (map.shape[2 + d] == 0)
      PrepareContext::Refuse("the map " + ShapeText(map.shape) + " is empty");
  }
  Shape output = {map.shape[0], map.shape[1]};
  output.insert(output.end(), grid.shape.begin() + 1, grid.shape.end() - 1);
  context.SetOutput(0, DataType::FLOAT, output);
  const int64_t taps = options.mode == Interpolation::NEAREST ? 1
                       : options.mode == Interpolation::CUBIC ? 16
                                                              : int64_t{1} << rank;
  // A multiply-add per tap and channel, and the taps of each point, a dozen operations an axis.
  context.AddWork(ElementCount(output) * taps + ElementCount(grid.shape) * 12);
  return std::make_unique<GridSampleStep>(options, map.shape, grid.shape);
}

}  // namespace

std::unique_ptr<Step> PrepareGridSample16(PrepareContext& context) {
  return PrepareGridSample(context, OptionsOf(context, kModes16, "bilinear"), 2, 2);
}

std::unique_ptr<Step> PrepareGridSample20(PrepareContext& context) {
  return PrepareGridSample(context, OptionsOf(context, kModes20, "linear"), 1, kMaxSpatial);
}

}  // namespace ns_qim::runtime
