#include "runtime/dnnl/channel_operand.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "runtime/dnnl/channel_loops.h"
#include "runtime/dnnl/doubling_resize.h"
#include "runtime/shapes.h"

namespace ns_qim::runtime {
namespace {

// Where the channels lie in memory: `outer` runs of `channels` blocks of `inner` elements, each
// block taking one per-channel value. Channels last has blocks of one element.
struct Geometry {
  int64_t outer = 0;
  int64_t channels = 0;
  int64_t inner = 0;
};

// y = op(x, s) + z where z is given, per element; the combination is inlined in each loop.
template <class Combine>
void Compute(const Geometry& g, const float* x, const float* s, const float* z, float* y,
             Combine combine) {
  if (g.inner == 1) {
    for (int64_t p = 0; p < g.outer; ++p, x += g.channels, y += g.channels) {
      if (z) {
        for (int64_t c = 0; c < g.channels; ++c) y[c] = combine(x[c], s[c]) + z[c];
        z += g.channels;
      } else {
        for (int64_t c = 0; c < g.channels; ++c) y[c] = combine(x[c], s[c]);
      }
    }
    return;
  }
  for (int64_t block = 0; block < g.outer * g.channels; ++block) {
    const float value = s[block % g.channels];
    const int64_t at = block * g.inner;
    if (z) {
      for (int64_t i = at; i < at + g.inner; ++i) y[i] = combine(x[i], value) + z[i];
    } else {
      for (int64_t i = at; i < at + g.inner; ++i) y[i] = combine(x[i], value);
    }
  }
}

class ChannelOperand final : public Step {
 public:
  ChannelOperand(ChannelOperation operation, size_t full, int64_t channels)
      : operation(operation), full(full), channels(channels) {}

  bool Absorb(PrepareContext& next, size_t operand) override {
    if (absorbsSum || next.OpType() != "Add" || next.InputCount() != 2 || next.OutputCount() != 1) {
      return false;
    }
    const ValueInfo& other = next.Input(1 - operand);
    const ValueInfo& mine = next.Input(operand);
    if (other.type != DataType::FLOAT || other.shape != mine.shape ||
        next.DeclaredShape(0) != mine.shape) {
      return false;
    }
    absorbsSum = true;
    return true;
  }

  // The sum's other operand may be an enlargement to twice the height and width, which the step
  // then computes a row at a time as it adds it: the enlarged image never lies in memory.
  std::optional<size_t> TakeProducer(size_t input, const Step& producer) override {
    if (!absorbsSum || input != 2 || enlarged || !HasChannelLoops()) return std::nullopt;
    enlarged = DoublingOf(producer);
    if (!enlarged || enlarged->channels != channels) {
      enlarged.reset();
      return std::nullopt;
    }
    return (enlarged->width * channels + enlarged->OutputRowFloats()) * sizeof(float);
  }

  // The per-channel operand lies as (1, C, 1, 1) or (1, 1, 1, C) in memory, and its channel
  // axis tells how far apart the channels of the result lie.
  void Finish(std::span<const Shape> inputs, std::span<const Shape> outputs) override {
    const Shape& perChannel = inputs[1 - full];
    const Shape& result = outputs[0];
    const auto axis =
        static_cast<size_t>(std::ranges::find(perChannel, channels) - perChannel.begin());
    if (axis >= perChannel.size() || perChannel.size() != result.size()) return;
    const int64_t inner = ElementCount(std::span(result).subspan(axis + 1));
    // An enlarged addend lies channels last, as the result then does.
    if (enlarged && (inner != 1 || ElementCount(result) != 4 * ElementCount(inputs[2]))) return;
    geometry.channels = channels;
    geometry.inner = inner;
    geometry.outer = ElementCount(result) / (channels * geometry.inner);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    float* y = outputs[0].Data<float>();
    if (geometry.channels == 0) {
      // Shapes that Finish could not place, which the runtime's contract rules out.
      std::fill_n(y, outputs[0].Count(), std::numeric_limits<float>::quiet_NaN());
      return;
    }
    const float* x = inputs[full].Data<float>();
    const float* s = inputs[1 - full].Data<float>();
    const float* z = absorbsSum ? inputs[2].Data<float>() : nullptr;
    const auto loop =
        operation == ChannelOperation::MULTIPLY ? ChannelsLastProduct : ChannelsLastSum;
    if (enlarged) {
      auto* blended = reinterpret_cast<float*>(scratch.data());
      float* doubled = blended + enlarged->width * channels;
      const int64_t rowPixels = 2 * enlarged->width;
      for (int64_t n = 0; n < enlarged->images; ++n) {
        for (int64_t row = 0; row < 2 * enlarged->height; ++row) {
          DoubledRow(*enlarged, z, n, row, blended, doubled);
          const int64_t at = (n * 2 * enlarged->height + row) * rowPixels * channels;
          loop(x + at, s, doubled, y + at, rowPixels, channels);
        }
      }
      return;
    }
    if (geometry.inner == 1 && HasChannelLoops()) {
      loop(x, s, z, y, geometry.outer, geometry.channels);
      return;
    }
    if (operation == ChannelOperation::MULTIPLY) {
      Compute(geometry, x, s, z, y, [](float a, float b) { return a * b; });
    } else {
      Compute(geometry, x, s, z, y, [](float a, float b) { return a + b; });
    }
  }

 private:
  ChannelOperation operation;
  size_t full;
  int64_t channels;
  bool absorbsSum = false;
  std::optional<Doubling> enlarged;  // What the sum's other operand enlarges, if the step does.
  Geometry geometry;
};

}  // namespace

std::unique_ptr<Step> ChannelOperandStep(ChannelOperation operation, size_t full,
                                         int64_t channels) {
  return std::make_unique<ChannelOperand>(operation, full, channels);
}

}  // namespace ns_qim::runtime
