#include "runtime/dnnl/channel_operand.h"

namespace ns_qim::runtime {
namespace {

template <class Combine>
void EveryPixel(const float* source, const float* perChannel, float* result, int64_t pixels,
                int64_t channels, Combine combine) {
  for (int64_t p = 0; p < pixels; ++p, source += channels, result += channels) {
    for (int64_t c = 0; c < channels; ++c) result[c] = combine(source[c], perChannel[c]);
  }
}

class ChannelOperand final : public Step {
 public:
  ChannelOperand(ChannelOperation operation, size_t full, int64_t channels)
      : operation(operation), full(full), channels(channels) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const float* source = inputs[full].Data<float>();
    const float* perChannel = inputs[1 - full].Data<float>();
    float* result = outputs[0].Data<float>();
    const int64_t pixels = outputs[0].Count() / channels;
    if (operation == ChannelOperation::MULTIPLY) {
      EveryPixel(source, perChannel, result, pixels, channels,
                 [](float x, float s) { return x * s; });
    } else {
      EveryPixel(source, perChannel, result, pixels, channels,
                 [](float x, float s) { return x + s; });
    }
  }

 private:
  ChannelOperation operation;
  size_t full;
  int64_t channels;
};

}  // namespace

std::unique_ptr<Step> ChannelOperandStep(ChannelOperation operation, size_t full,
                                         int64_t channels) {
  return std::make_unique<ChannelOperand>(operation, full, channels);
}

}  // namespace ns_qim::runtime
