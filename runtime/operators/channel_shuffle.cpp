// ChannelShuffle(x, grouped, shuffled, [start, end]...), which the graph rules write for a
// Reshape of x to `grouped` [N, g, C/g, H, W], a Transpose of its two groupings and a Reshape to
// `shuffled`. Output channel c takes input channel (c % g) * (C/g) + c / g. With no ranges the one
// output has the shape `shuffled`; with `ranges` pairs of a start and an end, each output is that
// range of the shuffled channels, as Slice of axis 1 would cut it.
//
// The step runs on either layout: planar, each output channel is one copied plane; channels last,
// each pixel gathers its channels. So the steps around it keep the layout they prefer.
#include <algorithm>
#include <cstring>
#include <string>

#include "runtime/operators/structural.h"

namespace ns_qim::runtime::structural {
namespace {

struct ChannelRange {
  int64_t first = 0;  // In the shuffled order.
  int64_t count = 0;
};

class ChannelShuffleStep final : public Step {
 public:
  ChannelShuffleStep(Shape logical, int64_t groups, std::vector<int64_t> sources,
                     std::vector<ChannelRange> ranges, size_t elementBytes, bool layoutFree)
      : logical_(std::move(logical)),
        groups_(groups),
        sources_(std::move(sources)),
        ranges_(std::move(ranges)),
        elementBytes_(elementBytes),
        layoutFree_(layoutFree) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    // The plan hands a step that takes either layout the shapes in memory: [N, H, W, C] channels
    // last. The operator declares itself so only where the two shapes differ, or where they lie
    // alike in memory; otherwise the input may have any shape, read as planes all the same.
    if (!layoutFree_ || std::ranges::equal(inputs[0].shape, logical_)) {
      RunPlanar(inputs[0], outputs);
      return;
    }
    switch (elementBytes_) {
      case 1:
        return RunChannelsLast<uint8_t>(inputs[0], outputs);
      case 2:
        return RunChannelsLast<uint16_t>(inputs[0], outputs);
      case 4:
        return RunChannelsLast<uint32_t>(inputs[0], outputs);
      default:
        return RunChannelsLast<uint64_t>(inputs[0], outputs);
    }
  }

 private:
  // Whatever shape the input has, its elements are read in the order of [N, C, H, W].
  void RunPlanar(const TensorView& input, std::span<const TensorView> outputs) const {
    const int64_t channels = logical_[1];
    const auto plane = static_cast<size_t>(logical_[2] * logical_[3]) * elementBytes_;
    const auto* from = input.Data<const std::byte>();
    for (size_t o = 0; o < ranges_.size(); ++o) {
      const ChannelRange range = ranges_[o];
      auto* to = outputs[o].Data<std::byte>();
      for (int64_t n = 0; n < logical_[0]; ++n) {
        for (int64_t c = range.first; c < range.first + range.count; ++c, to += plane) {
          const int64_t source = n * channels + sources_[static_cast<size_t>(c)];
          std::memcpy(to, from + static_cast<size_t>(source) * plane, plane);
        }
      }
    }
  }

  template <class Element>
  void RunChannelsLast(const TensorView& input, std::span<const TensorView> outputs) const {
    const int64_t channels = logical_[1];
    const int64_t pixels = logical_[0] * logical_[2] * logical_[3];
    const auto* from = input.Data<const Element>();
    for (size_t o = 0; o < ranges_.size(); ++o) {
      const ChannelRange range = ranges_[o];
      auto* to = outputs[o].Data<Element>();
      if (groups_ == 2 && range.first % 2 == 0 && range.count % 2 == 0) {
        // Two groups: the range interleaves two runs of the input, a loop the compiler turns into
        // vector unpacks.
        const int64_t pairs = range.count / 2;
        const int64_t even = range.first / 2;
        const int64_t odd = channels / 2 + even;
        for (int64_t p = 0; p < pixels; ++p, to += range.count) {
          const Element* pixel = from + p * channels;
          for (int64_t k = 0; k < pairs; ++k) {
            to[2 * k] = pixel[even + k];
            to[2 * k + 1] = pixel[odd + k];
          }
        }
        continue;
      }
      const int64_t* source = sources_.data() + range.first;
      for (int64_t p = 0; p < pixels; ++p, to += range.count) {
        const Element* pixel = from + p * channels;
        for (int64_t c = 0; c < range.count; ++c) to[c] = pixel[source[c]];
      }
    }
  }

  Shape logical_;  // [N, C, H, W] of the input.
  int64_t groups_;
  std::vector<int64_t> sources_;      // By channel in the shuffled order: its input channel.
  std::vector<ChannelRange> ranges_;  // Of each output.
  size_t elementBytes_;
  bool layoutFree_;
};

// Where Slice of axis 1 cuts [start, end) of `channels`, with its clamping.
ChannelRange SlicedRange(PrepareContext& context, size_t input, int64_t channels) {
  const std::vector<int64_t> starts = context.ConstantInts(input);
  const std::vector<int64_t> ends = context.ConstantInts(input + 1);
  if (starts.size() != 1 || ends.size() != 1) {
    PrepareContext::Refuse("a slice of the shuffled channels has " + std::to_string(starts.size()) +
                           " starts and " + std::to_string(ends.size()) + " ends for one axis");
  }
  const auto clamp = [&](int64_t at) {
    return std::clamp<int64_t>(at < 0 ? at + channels : at, 0, channels);
  };
  const int64_t first = clamp(starts[0]);
  return {first, std::max<int64_t>(clamp(ends[0]) - first, 0)};
}

}  // namespace

std::unique_ptr<Step> PrepareChannelShuffle(PrepareContext& context) {
  const ValueInfo& data = context.Input(0);
  const Shape grouped = ReshapedShape(data, context.ConstantInts(1), false);
  if (grouped.size() != 5) {
    PrepareContext::Refuse("shape " + ShapeText(grouped) + " of the groups has not five axes");
  }
  const ValueInfo transposed{data.type,
                             {grouped[0], grouped[2], grouped[1], grouped[3], grouped[4]}};
  const Shape shuffled = ReshapedShape(transposed, context.ConstantInts(2), false);
  const Shape logical = {grouped[0], grouped[1] * grouped[2], grouped[3], grouped[4]};
  const int64_t channels = logical[1];
  std::vector<int64_t> sources(static_cast<size_t>(channels));
  for (int64_t c = 0; c < channels; ++c) {
    sources[static_cast<size_t>(c)] = (c % grouped[1]) * grouped[2] + c / grouped[1];
  }

  const int64_t slices = context.Int("ranges", 0);
  if (slices < 0 || context.InputCount() != 3 + 2 * static_cast<size_t>(slices) ||
      context.OutputCount() != std::max<size_t>(1, static_cast<size_t>(slices))) {
    PrepareContext::Refuse("the operands do not give " + std::to_string(slices) + " ranges");
  }
  std::vector<ChannelRange> ranges;
  if (slices == 0) {
    ranges.push_back({0, channels});
    context.SetOutput(0, data.type, shuffled);
  } else if (shuffled != logical) {
    PrepareContext::Refuse("the shuffled shape " + ShapeText(shuffled) +
                           " does not keep the channels of " + ShapeText(logical) + " on axis 1");
  }
  for (size_t o = 0; o < static_cast<size_t>(slices); ++o) {
    ranges.push_back(SlicedRange(context, 3 + 2 * o, channels));
    Shape shape = {logical[0], ranges.back().count, logical[2], logical[3]};
    if (ranges.back().count == 0) {
      context.SetOutputConstant(o, Tensor(data.type, std::move(shape)));
    } else {
      context.SetOutput(o, data.type, std::move(shape));
    }
  }
  // The step tells the layouts apart by the input's shape in memory, which is the same either
  // way only where C, H and W are equal; unless the two orders then agree, it stays planar.
  const bool sameShapes = channels == logical[2] && channels == logical[3];
  const bool sameOrder = logical[2] * logical[3] == 1 || channels == 1;
  const bool layoutFree =
      data.shape == logical && shuffled == logical && (!sameShapes || sameOrder);
  if (layoutFree) context.SetLayoutFree();
  context.AddWork(ElementCount(logical));
  return std::make_unique<ChannelShuffleStep>(logical, grouped[1], std::move(sources),
                                              std::move(ranges), ElementSize(data.type),
                                              layoutFree);
}

}  // namespace ns_qim::runtime::structural
