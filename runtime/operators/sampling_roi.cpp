// RoiAlign: each region of interest, a box in image coordinates, is cut into output_height by
// output_width bins, and each bin pools a regular grid of bilinear samples of the feature map.
//
// A sample within a pixel of the map's edge reads the edge; one farther out reads 0, and takes
// part in the average or the maximum as 0. With sampling_ratio 0 a bin takes as many samples a
// side as it spans pixels, rounded up, but never more than about twice the map's extent over the
// bins: the boxes may be computed, and so a run's work stays bounded. Only a box more than twice
// the size of the map samples more coarsely than its extent asks.
//
// Mode "max" is the largest of a bin's interpolated samples. Some implementations instead take
// the largest of the four weighted corner terms of each sample, which is not a value of the map
// at any point (it shrinks toward 0 as the weights spread) and so is not a pooling of samples at
// all; we keep the definition that the sampling describes, which the float64 reference follows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "runtime/operators/elementwise_loops.h"
#include "runtime/operators/sampling.h"

namespace ns_qim::runtime {
namespace {

struct RoiOptions {
  bool max = false;
  bool halfPixel = true;  // Pixel centres at half-integer image coordinates.
  float spatialScale = 1;
  int64_t samplingRatio = 0;  // 0: as many samples a bin as it spans pixels, rounded up.
  int64_t height = 1;
  int64_t width = 1;
};

// One sample along one axis: the two pixels it reads and their weights; none for a sample
// beyond the map.
struct AxisSample {
  int64_t low = 0;
  int64_t high = 0;
  float lowWeight = 0;
  float highWeight = 0;
  bool inside = false;
};

// The samples of a bin along an axis of `size` pixels: a bin may take at most this many, a few
// times what a box over the whole map needs, which bounds the work of a run whatever the boxes.
int64_t MaxSamples(int64_t size, int64_t bins) { return (2 * (size + 2) + bins - 1) / bins; }

// The count of samples of a bin of `extent` pixels along an axis.
int64_t SamplesOf(double extent, int64_t ratio, int64_t cap) {
  if (ratio > 0) return ratio;
  const double count = std::ceil(extent);
  if (!(count > 0)) return 0;  // Also for NaN.
  return count >= static_cast<double>(cap) ? cap : static_cast<int64_t>(count);
}

AxisSample SampleAt(double x, int64_t size) {
  AxisSample sample;
  if (!(x >= -1 && x <= static_cast<double>(size))) return sample;
  x = std::max(x, 0.0);
  sample.inside = true;
  sample.low = static_cast<int64_t>(x);
  if (sample.low >= size - 1) {
    sample.low = sample.high = size - 1;
    x = static_cast<double>(sample.low);
  } else {
    sample.high = sample.low + 1;
  }
  const double t = x - static_cast<double>(sample.low);
  sample.lowWeight = static_cast<float>(1 - t);
  sample.highWeight = static_cast<float>(t);
  return sample;
}

class RoiAlignStep final : public Step {
 public:
  RoiAlignStep(RoiOptions options, const Shape& map, int64_t rois)
      : o_(options),
        rois_(rois),
        batch_(map[0]),
        channels_(map[1]),
        rows_(map[2]),
        columns_(map[3]) {
    rowCap_ = MaxSamples(rows_, o_.height);
    columnCap_ = MaxSamples(columns_, o_.width);
  }

  // The samples of every bin of one box along both axes.
  size_t ScratchBytes() const {
    const int64_t rows = o_.samplingRatio > 0 ? o_.samplingRatio : rowCap_;
    const int64_t columns = o_.samplingRatio > 0 ? o_.samplingRatio : columnCap_;
    return static_cast<size_t>(o_.height * rows + o_.width * columns) * sizeof(AxisSample);
  }

  // At most this many samples a bin, for the count of work.
  int64_t SamplesPerBin() const {
    if (o_.samplingRatio > 0) return o_.samplingRatio * o_.samplingRatio;
    return rowCap_ * columnCap_;
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const float* map = inputs[0].Data<const float>();
    const float* boxes = inputs[1].Data<const float>();
    const int64_t* batchIndex = inputs[2].Data<const int64_t>();
    float* y = outputs[0].Data<float>();
    const int64_t bins = o_.height * o_.width;
    auto* samples = reinterpret_cast<AxisSample*>(scratch.data());
    for (int64_t r = 0; r < rois_; ++r) {
      float* out = y + r * channels_ * bins;
      const int64_t n = batchIndex[r];
      // A box of an image that the batch does not hold, which only a computed index can name,
      // comes out as zeros.
      if (n < 0 || n >= batch_) {
        std::fill_n(out, channels_ * bins, 0.0f);
        continue;
      }
      Box(boxes + 4 * r, map + n * channels_ * rows_ * columns_, samples, out);
    }
  }

 private:
  void Box(const float* box, const float* image, AxisSample* samples, float* out) const {
    const double scale = o_.spatialScale;
    const double shift = o_.halfPixel ? 0.5 : 0;
    const double x0 = box[0] * scale - shift;
    const double y0 = box[1] * scale - shift;
    double width = box[2] * scale - shift - x0;
    double height = box[3] * scale - shift - y0;
    // Without the half-pixel shift a box is at least a pixel wide, as older models expect.
    if (!o_.halfPixel) {
      width = std::max(width, 1.0);
      height = std::max(height, 1.0);
    }
    const double binHeight = height / static_cast<double>(o_.height);
    const double binWidth = width / static_cast<double>(o_.width);
    const int64_t rowSamples = SamplesOf(binHeight, o_.samplingRatio, rowCap_);
    const int64_t columnSamples = SamplesOf(binWidth, o_.samplingRatio, columnCap_);
    AxisSample* rowAt = samples;
    AxisSample* columnAt = samples + o_.height * rowSamples;
    PlaceSamples(y0, binHeight, o_.height, rowSamples, rows_, rowAt);
    PlaceSamples(x0, binWidth, o_.width, columnSamples, columns_, columnAt);
    for (int64_t c = 0; c < channels_; ++c) {
      const float* plane = image + c * rows_ * columns_;
      for (int64_t by = 0; by < o_.height; ++by) {
        for (int64_t bx = 0; bx < o_.width; ++bx) {
          *out++ = Pool(plane, std::span(rowAt + by * rowSamples, rowSamples),
                        std::span(columnAt + bx * columnSamples, columnSamples));
        }
      }
    }
  }

  // `perBin` samples in each of `bins` bins from `start` on, at the centres of equal parts.
  static void PlaceSamples(double start, double binExtent, int64_t bins, int64_t perBin,
                           int64_t size, AxisSample* samples) {
    for (int64_t b = 0; b < bins; ++b) {
      for (int64_t i = 0; i < perBin; ++i) {
        const double part = (static_cast<double>(i) + 0.5) / static_cast<double>(perBin);
        samples[b * perBin + i] =
            SampleAt(start + (static_cast<double>(b) + part) * binExtent, size);
      }
    }
  }

  // The average or the largest of the bilinear samples at every pair of a row and a column.
  float Pool(const float* plane, std::span<const AxisSample> ys,
             std::span<const AxisSample> xs) const {
    const size_t count = ys.size() * xs.size();
    if (count == 0) return 0;
    double sum = 0;
    double largest = -std::numeric_limits<double>::infinity();
    for (const AxisSample& y : ys) {
      const float* low = plane + y.low * columns_;
      const float* high = plane + y.high * columns_;
      for (const AxisSample& x : xs) {
        double value = 0;
        if (y.inside && x.inside) {
          value = y.lowWeight * (x.lowWeight * low[x.low] + x.highWeight * low[x.high]) +
                  y.highWeight * (x.lowWeight * high[x.low] + x.highWeight * high[x.high]);
        }
        sum += value;
        // A NaN of the map, once met, stays the largest, as it does in the reference.
        if (value > largest || std::isnan(value)) largest = value;
      }
    }
    return static_cast<float>(o_.max ? largest : sum / static_cast<double>(count));
  }

  RoiOptions o_;
  int64_t rois_;
  int64_t batch_;
  int64_t channels_;
  int64_t rows_;
  int64_t columns_;
  int64_t rowCap_ = 1;
  int64_t columnCap_ = 1;
};

RoiOptions OptionsOf(const PrepareContext& context) {
  RoiOptions options;
  const std::string mode = context.String("mode", "avg");
  if (mode != "avg" && mode != "max") PrepareContext::Refuse("mode " + mode + " is not supported");
  options.max = mode == "max";
  // Opset 10 knows no coordinate mode and places pixel centres at integers.
  const std::string coordinates = context.String(
      "coordinate_transformation_mode", context.Opset() >= 16 ? "half_pixel" : "output_half_pixel");
  if (coordinates != "half_pixel" && coordinates != "output_half_pixel") {
    PrepareContext::Refuse("coordinate_transformation_mode " + coordinates + " is not supported");
  }
  options.halfPixel = coordinates == "half_pixel";
  options.spatialScale = context.Float("spatial_scale", 1.0f);
  options.samplingRatio = context.Int("sampling_ratio", 0);
  options.height = context.Int("output_height", 1);
  options.width = context.Int("output_width", 1);
  if (options.samplingRatio < 0 || options.samplingRatio > 1024) {
    PrepareContext::Refuse("sampling_ratio " + std::to_string(options.samplingRatio) +
                           " is not supported");
  }
  if (options.height < 1 || options.width < 1 || options.height > 4096 || options.width > 4096) {
    PrepareContext::Refuse("an output of " + std::to_string(options.height) + " by " +
                           std::to_string(options.width) + " bins is not supported");
  }
  return options;
}

}  // namespace

std::unique_ptr<Step> PrepareRoiAlign(PrepareContext& context) {
  if (context.InputCount() != 3) PrepareContext::Refuse("three operands are needed");
  const RoiOptions options = OptionsOf(context);
  const ValueInfo& map = context.Input(0);
  const ValueInfo& boxes = context.Input(1);
  const ValueInfo& indices = context.Input(2);
  if (map.type != DataType::FLOAT || map.shape.size() != 4) {
    PrepareContext::Refuse("a map of " + std::string(TypeName(map.type)) + " " +
                           ShapeText(map.shape) +
                           " is not supported; it must be FLOAT (N, C, H, W)");
  }
  if (map.shape[2] == 0 || map.shape[3] == 0) {
    PrepareContext::Refuse("the map " + ShapeText(map.shape) + " is empty");
  }
  if (boxes.type != DataType::FLOAT || boxes.shape.size() != 2 || boxes.shape[1] != 4) {
    PrepareContext::Refuse("boxes of " + std::string(TypeName(boxes.type)) + " " +
                           ShapeText(boxes.shape) + " are not supported; FLOAT (R, 4) are needed");
  }
  const int64_t rois = boxes.shape[0];
  if (indices.type != DataType::INT64 || indices.shape != Shape{rois}) {
    PrepareContext::Refuse("batch_indices of " + std::string(TypeName(indices.type)) + " " +
                           ShapeText(indices.shape) + " do not fit " + std::to_string(rois) +
                           " boxes; INT64 (R) are needed");
  }
  if (indices.constant) {
    const int64_t* index = indices.constant->Data<int64_t>();
    for (int64_t r = 0; r < rois; ++r) {
      if (index[r] < 0 || index[r] >= map.shape[0]) {
        PrepareContext::Refuse("batch index " + std::to_string(index[r]) + " of box " +
                               std::to_string(r) + " is outside a batch of " +
                               std::to_string(map.shape[0]));
      }
    }
  }
  const Shape output = {rois, map.shape[1], options.height, options.width};
  auto step = std::make_unique<RoiAlignStep>(options, map.shape, rois);
  context.SetOutput(0, DataType::FLOAT, output);
  context.RequestScratch(step->ScratchBytes());
  // Four multiply-adds and a comparison a sample and channel, at the most samples a bin can take:
  // the boxes are not known at load.
  // In double, since the bound on the samples of a large map may overflow the product, which is
  // then refused.
  const double work =
      static_cast<double>(ElementCount(output)) * static_cast<double>(step->SamplesPerBin()) * 5;
  context.AddWork(work < 0x1p62 ? static_cast<int64_t>(work) : std::numeric_limits<int64_t>::max());
  return step;
}

}  // namespace ns_qim::runtime
