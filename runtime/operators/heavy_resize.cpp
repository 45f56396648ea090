// Resize and Upsample: nearest, n-linear and cubic resampling of any axes.
//
// Each resampling is a product of one filter per axis, so it runs as one pass per resized axis.
// The taps and weights of every output position of an axis are worked out at load, in double.
#include <algorithm>
#include <cmath>
#include <string>

#include "runtime/limits.h"
#include "runtime/operators/heavy.h"
#include "runtime/operators/heavy_window.h"

namespace ns_qim::runtime {
namespace {

enum class Mode { NEAREST, LINEAR, CUBIC };
enum class Transform {
  HALF_PIXEL,
  PYTORCH_HALF_PIXEL,
  ALIGN_CORNERS,
  ASYMMETRIC,
  TF_HALF_PIXEL_FOR_NN,
  TF_CROP_AND_RESIZE,
  HALF_PIXEL_SYMMETRIC
};
enum class Rounding { ROUND_PREFER_FLOOR, ROUND_PREFER_CEIL, FLOOR, CEIL };

template <class T>
struct Named {
  std::string_view name;
  T value;
};

constexpr Named<Mode> kModes[] = {
    {"nearest", Mode::NEAREST}, {"linear", Mode::LINEAR}, {"cubic", Mode::CUBIC}};
constexpr Named<Transform> kTransforms[] = {
    {"half_pixel", Transform::HALF_PIXEL},
    {"pytorch_half_pixel", Transform::PYTORCH_HALF_PIXEL},
    {"align_corners", Transform::ALIGN_CORNERS},
    {"asymmetric", Transform::ASYMMETRIC},
    {"tf_half_pixel_for_nn", Transform::TF_HALF_PIXEL_FOR_NN},
    {"tf_crop_and_resize", Transform::TF_CROP_AND_RESIZE},
    {"half_pixel_symmetric", Transform::HALF_PIXEL_SYMMETRIC}};
constexpr Named<Rounding> kRoundings[] = {{"round_prefer_floor", Rounding::ROUND_PREFER_FLOOR},
                                          {"round_prefer_ceil", Rounding::ROUND_PREFER_CEIL},
                                          {"floor", Rounding::FLOOR},
                                          {"ceil", Rounding::CEIL}};

template <class T, size_t N>
T Lookup(const PrepareContext& context, std::string_view attribute, std::string_view fallback,
         const Named<T> (&table)[N]) {
  const std::string text = context.String(attribute, fallback);
  for (const Named<T>& entry : table) {
    if (entry.name == text) return entry.value;
  }
  context.Refuse(std::string(attribute) + " '" + text + "' is not supported");
}

struct Options {
  Mode mode = Mode::NEAREST;
  Transform transform = Transform::ASYMMETRIC;
  Rounding rounding = Rounding::FLOOR;
  double cubicA = -0.75;
  bool excludeOutside = false;
  bool antialias = false;
  float extrapolation = 0;
};

// How one axis is resized. The coordinate of output x in the input is x * num / den for the
// asymmetric transform: num / den is the inverse of the scale, kept as a ratio of integers when
// the output size was given so that exact positions stay exact.
struct AxisRatio {
  int64_t input = 1, output = 1;
  double num = 1, den = 1;
  double roiStart = 0, roiEnd = 1;
};

double SourceCoordinate(const Options& options, const AxisRatio& r, int64_t index) {
  const auto x = static_cast<double>(index);
  const auto scaled = [&](double position) { return position * r.num / r.den; };
  switch (options.transform) {
    case Transform::HALF_PIXEL:
      return scaled(x + 0.5) - 0.5;
    case Transform::PYTORCH_HALF_PIXEL:
      return r.output > 1 ? scaled(x + 0.5) - 0.5 : 0.0;
    case Transform::ALIGN_CORNERS:
      return r.output == 1
                 ? 0.0
                 : x * static_cast<double>(r.input - 1) / static_cast<double>(r.output - 1);
    case Transform::ASYMMETRIC:
      return scaled(x);
    case Transform::TF_HALF_PIXEL_FOR_NN:
      return scaled(x + 0.5);
    case Transform::HALF_PIXEL_SYMMETRIC: {
      // Where the scale gives a fractional extent, the whole output is centred on the input.
      const double extent = static_cast<double>(r.input) * r.den / r.num;
      const double offset =
          0.5 * static_cast<double>(r.input) * (1 - static_cast<double>(r.output) / extent);
      return offset + scaled(x + 0.5) - 0.5;
    }
    case Transform::TF_CROP_AND_RESIZE: {
      const double span = static_cast<double>(r.input - 1);
      if (r.output == 1) return 0.5 * (r.roiStart + r.roiEnd) * span;
      return r.roiStart * span +
             x * (r.roiEnd - r.roiStart) * span / static_cast<double>(r.output - 1);
    }
  }
  return 0;
}

double Round(Rounding rounding, double position) {
  switch (rounding) {
    case Rounding::ROUND_PREFER_FLOOR:
      return std::ceil(position - 0.5);
    case Rounding::ROUND_PREFER_CEIL:
      return std::floor(position + 0.5);
    case Rounding::FLOOR:
      return std::floor(position);
    case Rounding::CEIL:
      return std::ceil(position);
  }
  return position;
}

// Weights of the four cubic taps at offsets -1, 0, 1, 2 from floor(position), t past it.
std::array<double, 4> CubicWeights(double a, double t) {
  const auto near = [a](double s) { return ((a + 2) * s - (a + 3)) * s * s + 1; };
  const auto far = [a](double s) { return ((a * s - 5 * a) * s + 8 * a) * s - 4 * a; };
  return {far(1 + t), near(t), near(1 - t), far(2 - t)};
}

// The filter of one axis: for output position x, `taps` input indices and weights from
// x * taps, or the extrapolation value where `outside[x]`.
struct AxisFilter {
  int axis = 0;
  int64_t input = 1, output = 1;
  int taps = 1;
  std::vector<int64_t> index;
  std::vector<float> weight;
  std::vector<uint8_t> outside;

  bool Identity() const {
    if (input != output) return false;
    for (int64_t x = 0; x < output; ++x) {
      if (outside[x]) return false;
      for (int t = 0; t < taps; ++t) {
        const float w = weight[x * taps + t];
        if (w != (index[x * taps + t] == x ? 1.0f : 0.0f)) return false;
      }
    }
    return true;
  }
};

// The cubic kernel at a distance d.
double CubicKernel(double a, double d) {
  d = std::fabs(d);
  if (d <= 1) return ((a + 2) * d - (a + 3)) * d * d + 1;
  if (d < 2) return ((a * d - 5 * a) * d + 8 * a) * d - 4 * a;
  return 0;
}

// Beyond this many taps an axis would shrink some thousandfold: a damaged file.
constexpr int64_t kMaxAntialiasTaps = 4096;

// Shrinking with antialias stretches the linear or cubic kernel by 1 / scale, so that every input
// element between the output's neighbours contributes, and each output's weights sum to one.
// The taps are counted from the last element before the position, as the plain kernels' are.
AxisFilter AntialiasedFilter(const Options& options, const AxisRatio& r, int axis, double scale) {
  AxisFilter filter;
  filter.axis = axis;
  filter.input = r.input;
  filter.output = r.output;
  const bool cubic = options.mode == Mode::CUBIC;
  const int64_t start = static_cast<int64_t>(std::floor((cubic ? -2 : -1) / scale)) + 1;
  const int64_t footprint = 2 - 2 * start;
  if (footprint > kMaxAntialiasTaps) PrepareContext::Refuse("antialias would take too many taps");
  filter.taps = static_cast<int>(footprint);
  const int64_t last = r.input - 1;
  std::vector<double> weight(static_cast<size_t>(footprint));
  for (int64_t x = 0; x < r.output; ++x) {
    double position = SourceCoordinate(options, r, x);
    const bool outside = options.transform == Transform::TF_CROP_AND_RESIZE &&
                         (position < 0 || position > static_cast<double>(last));
    filter.outside.push_back(outside ? 1 : 0);
    position = std::clamp(position, -2.0, static_cast<double>(last) + 2);
    const double base = std::ceil(position) - 1;
    const double ratio = position - base;
    double total = 0;
    for (int64_t k = 0; k < footprint; ++k) {
      const double distance = (static_cast<double>(start + k) - ratio) * scale;
      const auto index = static_cast<int64_t>(base) + start + k;
      double w =
          cubic ? CubicKernel(options.cubicA, distance) : std::max(0.0, 1 - std::fabs(distance));
      if (options.excludeOutside && (index < 0 || index > last)) w = 0;
      weight[static_cast<size_t>(k)] = w;
      total += w;
    }
    for (int64_t k = 0; k < footprint; ++k) {
      const auto index = static_cast<int64_t>(base) + start + k;
      filter.index.push_back(std::clamp<int64_t>(index, 0, last));
      filter.weight.push_back(
          total != 0 ? static_cast<float>(weight[static_cast<size_t>(k)] / total) : 0.0f);
    }
  }
  return filter;
}

AxisFilter BuildFilter(const Options& options, const AxisRatio& r, int axis) {
  const double scale = r.den / r.num;  // Output elements per input element.
  if (options.antialias && options.mode != Mode::NEAREST && scale < 1) {
    return AntialiasedFilter(options, r, axis, scale);
  }
  AxisFilter filter;
  filter.axis = axis;
  filter.input = r.input;
  filter.output = r.output;
  filter.taps = options.mode == Mode::NEAREST ? 1 : options.mode == Mode::LINEAR ? 2 : 4;
  const int64_t last = r.input - 1;
  for (int64_t x = 0; x < r.output; ++x) {
    double position = SourceCoordinate(options, r, x);
    const bool outside = options.transform == Transform::TF_CROP_AND_RESIZE &&
                         (position < 0 || position > static_cast<double>(last));
    filter.outside.push_back(outside ? 1 : 0);
    // Far outside, every tap lands on the border anyway; this keeps the casts below in range.
    position = std::clamp(position, -2.0, static_cast<double>(last) + 2);
    std::array<int64_t, 4> index = {};
    std::array<double, 4> weight = {1, 0, 0, 0};
    if (outside) {
      // The extrapolation value stands in; the taps are never read.
    } else if (options.mode == Mode::NEAREST) {
      index[0] = static_cast<int64_t>(Round(options.rounding, position));
    } else if (options.mode == Mode::LINEAR) {
      position = std::clamp(position, 0.0, static_cast<double>(last));
      const double below = std::floor(position);
      index[0] = static_cast<int64_t>(below);
      index[1] = index[0] + 1;
      weight = {1 - (position - below), position - below, 0, 0};
    } else {
      const double below = std::floor(position);
      weight = CubicWeights(options.cubicA, position - below);
      double kept = 0;
      for (int t = 0; t < 4; ++t) {
        index[t] = static_cast<int64_t>(below) - 1 + t;
        if (options.excludeOutside && (index[t] < 0 || index[t] > last)) weight[t] = 0;
        kept += weight[t];
      }
      if (options.excludeOutside && kept != 0) {
        for (double& w : weight) w /= kept;
      }
    }
    for (int t = 0; t < filter.taps; ++t) {
      filter.index.push_back(std::clamp<int64_t>(index[t], 0, last));
      filter.weight.push_back(static_cast<float>(weight[t]));
    }
  }
  return filter;
}

// One pass resamples axis `filter.axis` of an (outer, input, inner) view into (outer, output,
// inner).
void ResampleAxis(const AxisFilter& filter, int64_t outer, int64_t inner, float extrapolation,
                  const float* src, float* dst) {
  const int taps = filter.taps;
  for (int64_t o = 0; o < outer; ++o) {
    const float* block = src + o * filter.input * inner;
    float* out = dst + o * filter.output * inner;
    if (inner == 1) {
      for (int64_t x = 0; x < filter.output; ++x) {
        float value = extrapolation;
        if (!filter.outside[x]) {
          value = 0;
          for (int t = 0; t < taps; ++t) {
            value += filter.weight[x * taps + t] * block[filter.index[x * taps + t]];
          }
        }
        out[x] = value;
      }
      continue;
    }
    for (int64_t x = 0; x < filter.output; ++x) {
      float* line = out + x * inner;
      if (filter.outside[x]) {
        std::fill_n(line, inner, extrapolation);
        continue;
      }
      const float* first = block + filter.index[x * taps] * inner;
      const float w0 = filter.weight[x * taps];
      for (int64_t i = 0; i < inner; ++i) line[i] = w0 * first[i];
      for (int t = 1; t < taps; ++t) {
        const float* source = block + filter.index[x * taps + t] * inner;
        const float w = filter.weight[x * taps + t];
        for (int64_t i = 0; i < inner; ++i) line[i] += w * source[i];
      }
    }
  }
}

class ResizeStep final : public Step {
 public:
  ResizeStep(Shape input, std::vector<AxisFilter> filters, float extrapolation, size_t bufferFloats)
      : input_(std::move(input)),
        filters_(std::move(filters)),
        extrapolation_(extrapolation),
        bufferFloats_(bufferFloats),
        dims_(input_) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    Shape& dims = dims_;
    dims = input_;  // Into the capacity that the constructor gave it: a run allocates nothing.
    const float* src = inputs[0].Data<const float>();
    auto* buffers = reinterpret_cast<float*>(scratch.data());
    for (size_t pass = 0; pass < filters_.size(); ++pass) {
      const AxisFilter& filter = filters_[pass];
      const auto axis = static_cast<size_t>(filter.axis);
      const int64_t outer = ElementCount(std::span(dims).first(axis));
      const int64_t inner = ElementCount(std::span(dims).subspan(axis + 1));
      float* dst = pass + 1 == filters_.size() ? outputs[0].Data<float>()
                                               : buffers + (pass % 2) * bufferFloats_;
      ResampleAxis(filter, outer, inner, extrapolation_, src, dst);
      dims[axis] = filter.output;
      src = dst;
    }
  }

 private:
  Shape input_;
  std::vector<AxisFilter> filters_;
  float extrapolation_;
  size_t bufferFloats_;
  Shape dims_;  // The extents between passes.
};

const Tensor* OptionalConstant(const PrepareContext& context, size_t index, DataType type,
                               std::string_view what) {
  if (!context.HasInput(index)) return nullptr;
  const Tensor& tensor = context.ConstantInput(index);
  if (tensor.Count() == 0) return nullptr;
  if (tensor.type != type) context.Refuse(std::string(what) + " has the wrong type");
  return &tensor;
}

// Shared by every version: the ratios of each axis, from scales or sizes. Where both are given
// (sizes that keep the aspect ratio), the sizes are the output's and the scales its ratios.
std::unique_ptr<Step> Finish(PrepareContext& context, const Options& options, const Tensor* scales,
                             const Tensor* sizes, const Tensor* roi) {
  const ValueInfo& x = context.Input(0);
  if (x.type != DataType::FLOAT) context.Refuse("only float resampling is supported");
  const size_t rank = x.shape.size();
  if (!scales && !sizes) context.Refuse("exactly one of scales and sizes must be given");
  const Tensor& given = scales ? *scales : *sizes;
  if (given.Count() != static_cast<int64_t>(rank)) {
    context.Refuse("scales or sizes hold " + std::to_string(given.Count()) + " values for rank " +
                   std::to_string(rank));
  }
  const bool crop = options.transform == Transform::TF_CROP_AND_RESIZE;
  if (crop && (!roi || roi->Count() != static_cast<int64_t>(2 * rank))) {
    context.Refuse("tf_crop_and_resize needs a constant roi of two values per axis");
  }
  Shape out(rank);
  std::vector<AxisRatio> ratios(rank);
  for (size_t a = 0; a < rank; ++a) {
    AxisRatio& r = ratios[a];
    r.input = x.shape[a];
    if (crop) {
      r.roiStart = roi->Data<float>()[a];
      r.roiEnd = roi->Data<float>()[rank + a];
      if (!std::isfinite(r.roiStart) || !std::isfinite(r.roiEnd)) {
        context.Refuse("the roi holds a value that is not finite");
      }
    }
    if (scales) {
      const float scale = scales->Data<float>()[a];
      if (!(scale > 0) || !std::isfinite(scale)) {
        context.Refuse("scale " + std::to_string(scale) + " is not supported");
      }
      const float extent = crop ? static_cast<float>(r.roiEnd - r.roiStart) : 1.0f;
      const double size = std::floor(static_cast<float>(r.input) * extent * scale);
      if (!(size < 1e12)) context.Refuse("the scales give too large an output");
      r.output = sizes ? sizes->Data<int64_t>()[a] : static_cast<int64_t>(size);
      r.den = scale;
    } else {
      r.output = sizes->Data<int64_t>()[a];
      r.num = static_cast<double>(r.input);
      r.den = static_cast<double>(r.output);
    }
    if (r.output < 1 || r.input < 1) context.Refuse("resampling to or from an empty axis");
    out[a] = r.output;
  }

  // Checked here, before the tables of the axes are built, rather than when the output is declared.
  int64_t elements = 1;
  for (const int64_t extent : out) {
    if (extent > kMaxTensorElements / elements) context.Refuse("the output would be too large");
    elements *= extent;
  }
  std::vector<AxisFilter> filters;
  for (size_t a = 0; a < rank; ++a) {
    AxisFilter filter = BuildFilter(options, ratios[a], static_cast<int>(a));
    if (!filter.Identity()) filters.push_back(std::move(filter));
  }
  if (filters.empty()) {
    context.SetOutputAlias(0, 0, out);
    return nullptr;
  }
  // Shrinking first keeps the passes in between small.
  std::stable_sort(filters.begin(), filters.end(), [](const AxisFilter& l, const AxisFilter& r) {
    return l.output * r.input < r.output * l.input;
  });
  Shape dims = x.shape;
  size_t bufferFloats = 0;
  int64_t work = 0;
  for (size_t pass = 0; pass < filters.size(); ++pass) {
    dims[static_cast<size_t>(filters[pass].axis)] = filters[pass].output;
    work += ElementCount(dims) * filters[pass].taps;
    if (pass + 1 < filters.size()) {
      bufferFloats = std::max(bufferFloats, static_cast<size_t>(ElementCount(dims)));
    }
  }
  bufferFloats = (bufferFloats + 15) / 16 * 16;
  context.SetOutput(0, DataType::FLOAT, out);
  context.AddWork(work);
  // Passes alternate between two buffers once there are three or more.
  context.RequestScratch((filters.size() > 2 ? 2 : 1) * bufferFloats * sizeof(float));
  return std::make_unique<ResizeStep>(x.shape, std::move(filters), options.extrapolation,
                                      bufferFloats);
}

// Before opset 11 positions were asymmetric and nearest took the floor; only scales existed.
Options EarlyOptions(const PrepareContext& context) {
  Options options;
  options.mode = Lookup(context, "mode", "nearest", kModes);
  if (options.mode == Mode::CUBIC) context.Refuse("mode 'cubic' needs opset 11");
  return options;
}

// From opset 18 the scales, sizes and roi may name some axes only, and sizes may keep the input's
// aspect ratio. Both come to arguments over every axis here.
std::unique_ptr<Step> FinishOverAxes(PrepareContext& context, const Options& options,
                                     const Tensor* scales, const Tensor* sizes, const Tensor* roi) {
  const Shape& in = context.Input(0).shape;
  const auto rank = static_cast<int64_t>(in.size());
  std::vector<int64_t> axes = context.Ints("axes");
  if (axes.empty()) {
    for (int64_t a = 0; a < rank; ++a) axes.push_back(a);
  }
  axes = PrepareContext::NormalizeAxes(axes, rank);
  const auto count = static_cast<int64_t>(axes.size());
  const Tensor* given = scales ? scales : sizes;
  if (given && given->Count() != count) {
    context.Refuse("scales or sizes hold " + std::to_string(given->Count()) + " values for " +
                   std::to_string(count) + " axes");
  }
  if (roi && roi->Count() != 2 * count) context.Refuse("roi needs two values per axis");
  Tensor allScales(DataType::FLOAT, {rank});
  Tensor allSizes(DataType::INT64, {rank});
  Tensor allRoi(DataType::FLOAT, {2 * rank});
  for (int64_t a = 0; a < rank; ++a) {
    allScales.Data<float>()[a] = 1;
    allSizes.Data<int64_t>()[a] = in[static_cast<size_t>(a)];
    allRoi.Data<float>()[a] = 0;
    allRoi.Data<float>()[rank + a] = 1;
  }
  for (int64_t k = 0; k < count; ++k) {
    const int64_t a = axes[static_cast<size_t>(k)];
    if (scales) allScales.Data<float>()[a] = scales->Data<float>()[k];
    if (sizes) allSizes.Data<int64_t>()[a] = sizes->Data<int64_t>()[k];
    if (roi) allRoi.Data<float>()[a] = roi->Data<float>()[k];
    if (roi) allRoi.Data<float>()[rank + a] = roi->Data<float>()[count + k];
  }
  const Tensor* fullRoi = roi ? &allRoi : nullptr;
  const std::string policy = context.String("keep_aspect_ratio_policy", "stretch");
  if (policy != "stretch" && policy != "not_larger" && policy != "not_smaller") {
    context.Refuse("keep_aspect_ratio_policy '" + policy + "' is not supported");
  }
  if (!sizes || policy == "stretch") {
    return Finish(context, options, scales ? &allScales : nullptr, sizes ? &allSizes : nullptr,
                  fullRoi);
  }
  // One scale for every named axis, the smallest or the largest that the sizes ask for.
  double scale = 0;
  for (int64_t k = 0; k < count; ++k) {
    const int64_t a = axes[static_cast<size_t>(k)];
    const double ratio = static_cast<double>(sizes->Data<int64_t>()[k]) /
                         static_cast<double>(in[static_cast<size_t>(a)]);
    const bool better = policy == "not_larger" ? ratio < scale : ratio > scale;
    if (k == 0 || better) scale = ratio;
  }
  for (const int64_t a : axes) {
    const double extent = std::floor(scale * static_cast<double>(in[static_cast<size_t>(a)]) + 0.5);
    if (!(extent < 1e12)) context.Refuse("the sizes give too large an output");
    allSizes.Data<int64_t>()[a] = static_cast<int64_t>(extent);
    allScales.Data<float>()[a] = static_cast<float>(scale);
  }
  return Finish(context, options, &allScales, &allSizes, fullRoi);
}

}  // namespace

std::unique_ptr<Step> PrepareResize(PrepareContext& context) {
  if (context.Opset() < 11) {
    return Finish(context, EarlyOptions(context),
                  OptionalConstant(context, 1, DataType::FLOAT, "scales"), nullptr, nullptr);
  }
  Options options;
  options.mode = Lookup(context, "mode", "nearest", kModes);
  options.transform = Lookup(context, "coordinate_transformation_mode", "half_pixel", kTransforms);
  options.rounding = Lookup(context, "nearest_mode", "round_prefer_floor", kRoundings);
  options.cubicA = context.Float("cubic_coeff_a", -0.75f);
  options.excludeOutside = context.Int("exclude_outside", 0) != 0;
  options.extrapolation = context.Float("extrapolation_value", 0);
  if (options.transform == Transform::HALF_PIXEL_SYMMETRIC && context.Opset() < 19) {
    context.Refuse("coordinate_transformation_mode 'half_pixel_symmetric' needs opset 19");
  }
  const Tensor* roi = options.transform == Transform::TF_CROP_AND_RESIZE
                          ? OptionalConstant(context, 1, DataType::FLOAT, "roi")
                          : nullptr;
  const Tensor* scales = OptionalConstant(context, 2, DataType::FLOAT, "scales");
  const Tensor* sizes = OptionalConstant(context, 3, DataType::INT64, "sizes");
  if (scales && sizes) context.Refuse("exactly one of scales and sizes must be given");
  if (context.Opset() < 18) return Finish(context, options, scales, sizes, roi);
  options.antialias = context.Int("antialias", 0) != 0;
  return FinishOverAxes(context, options, scales, sizes, roi);
}

std::unique_ptr<Step> PrepareUpsample(PrepareContext& context) {
  if (context.Opset() >= 9) {
    return Finish(context, EarlyOptions(context),
                  OptionalConstant(context, 1, DataType::FLOAT, "scales"), nullptr, nullptr);
  }
  // Before opset 9 the scales were an attribute.
  const std::vector<float> values = context.Floats("scales");
  Tensor scales(DataType::FLOAT, {static_cast<int64_t>(values.size())});
  std::copy(values.begin(), values.end(), scales.Data<float>());
  return Finish(context, EarlyOptions(context), values.empty() ? nullptr : &scales, nullptr,
                nullptr);
}

}  // namespace ns_qim::runtime
