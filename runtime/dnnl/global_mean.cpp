/*
 * Averages each channel over an image's pixels, one image after another, through GlobalMean.
 * Preparation settles the scratch size and the channels-last layouts that the step's pointer
 * arithmetic relies on; nodes that do not fit go to ClaimPooling.
 */
#include "runtime/dnnl/global_mean.h"

#include "cpu/cpu_features.h"
#include "runtime/dnnl/claims.h"

namespace ns_qim::runtime {
namespace {

class MeanStep final : public Step {
 public:
  MeanStep(int64_t images, int64_t pixels, int64_t channels)
      : images(images), pixels(pixels), channels(channels) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const float* x = inputs[0].Data<float>();
    float* y = outputs[0].Data<float>();
    // One row of sums serves every image, since GlobalMean zeroes it before adding.
    auto* sums = reinterpret_cast<float*>(scratch.data());
    for (int64_t n = 0; n < images; ++n) {
      GlobalMean(x + n * pixels * channels, pixels, channels, sums, y + n * channels);
    }
  }

 private:
  int64_t images, pixels, channels;
};

}  // namespace

std::unique_ptr<Step> ClaimGlobalMean(PrepareContext& context) {
  const ValueInfo& input = context.Input(0);
  // An image without pixels is turned away too, as GlobalMean divides by their number.
  if ((CpuFeatures & kCpuAvx2) == 0 || input.type != DataType::FLOAT || input.shape.size() != 4 ||
      context.OutputCount() != 1 || input.shape[2] * input.shape[3] == 0) {
    return ClaimPooling(context);
  }
  // The shape keeps the order batch, channels, height, width although the data lies channels last:
  // 2 x 20 x 7 x 7 gives 49 pixels, 24 floats of sums, and a second image 980 floats on.
  const Shape& in = input.shape;
  context.RequestScratch(static_cast<size_t>(GlobalMeanSumFloats(in[1])) * sizeof(float));
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return std::make_unique<MeanStep>(in[0], in[2] * in[3], in[1]);
}

}  // namespace ns_qim::runtime
