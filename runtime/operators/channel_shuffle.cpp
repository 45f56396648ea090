// ChannelShuffle(x..., grouped, shuffled, [start, end]...), which the graph rules write for a
// Reshape of x to `grouped` [N, g, C/g, H, W], a Transpose of its two groupings and a Reshape to
// `shuffled`. Output channel c takes input channel (c % g) * (C/g) + c / g. With no ranges the one
// output has the shape `shuffled`; with `ranges` pairs of a start and an end, each output is that
// range of the shuffled channels, as Slice of axis 1 would cut it. Where the rule has taken the
// Concat of channels that made x, x comes in its `parts`, each read where it lies.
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

// Where a channel of the input lies: in which part, and at which channel of it.
struct Source {
  size_t part = 0;
  int64_t channel = 0;
};

class ChannelShuffleStep final : public Step {
 public:
  ChannelShuffleStep(Shape logical, int64_t groups, std::vector<int64_t> partChannels,
                     std::vector<Source> sources, std::vector<ChannelRange> ranges,
                     size_t elementBytes, bool layoutFree)
      : logical_(std::move(logical)),
        groups_(groups),
        partChannels_(std::move(partChannels)),
        sources_(std::move(sources)),
        ranges_(std::move(ranges)),
        elementBytes_(elementBytes),
        layoutFree_(layoutFree) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    // The plan hands a step that takes either layout the shapes in memory: [N, H, W, C] channels
    // last. The operator declares itself so only where the two shapes differ, or where they lie
    // alike in memory; otherwise the input may have any shape, read as planes all the same.
    const Shape planar = {logical_[0], partChannels_[0], logical_[2], logical_[3]};
    if (!layoutFree_ || std::ranges::equal(inputs[0].shape, planar)) {
      RunPlanar(inputs, outputs);
      return;
    }
    switch (elementBytes_) {
      case 1:
        return RunChannelsLast<uint8_t>(inputs, outputs);
      case 2:
        return RunChannelsLast<uint16_t>(inputs, outputs);
      case 4:
        return RunChannelsLast<uint32_t>(inputs, outputs);
      default:
        return RunChannelsLast<uint64_t>(inputs, outputs);
    }
  }

 private:
  // Whatever shape a lone input has, its elements are read in the order of [N, C, H, W].
  void RunPlanar(std::span<const TensorView> inputs, std::span<const TensorView> outputs) const {
    const auto plane = static_cast<size_t>(logical_[2] * logical_[3]) * elementBytes_;
    for (size_t o = 0; o < ranges_.size(); ++o) {
      const ChannelRange range = ranges_[o];
      auto* to = outputs[o].Data<std::byte>();
      for (int64_t n = 0; n < logical_[0]; ++n) {
        for (int64_t c = range.first; c < range.first + range.count; ++c, to += plane) {
          const Source source = sources_[static_cast<size_t>(c)];
          const int64_t at = n * partChannels_[source.part] + source.channel;
          std::memcpy(to, inputs[source.part].Data<const std::byte>() + at * plane, plane);
        }
      }
    }
  }

  template <class Element>
  void RunChannelsLast(std::span<const TensorView> inputs,
                       std::span<const TensorView> outputs) const {
    const int64_t pixels = logical_[0] * logical_[2] * logical_[3];
    for (size_t o = 0; o < ranges_.size(); ++o) {
      const ChannelRange range = ranges_[o];
      auto* to = outputs[o].Data<Element>();
      if (Interleaves(range)) {
        // Two groups: the range interleaves two runs of the input, a loop the compiler turns into
        // vector unpacks.
        const Source even = sources_[static_cast<size_t>(range.first)];
        const Source odd = sources_[static_cast<size_t>(range.first + 1)];
        const Element* evens = inputs[even.part].Data<const Element>() + even.channel;
        const Element* odds = inputs[odd.part].Data<const Element>() + odd.channel;
        const int64_t evenStride = partChannels_[even.part];
        const int64_t oddStride = partChannels_[odd.part];
        const int64_t pairs = range.count / 2;
        for (int64_t p = 0; p < pixels; ++p, to += range.count) {
          const Element* a = evens + p * evenStride;
          const Element* b = odds + p * oddStride;
          for (int64_t k = 0; k < pairs; ++k) {
            to[2 * k] = a[k];
            to[2 * k + 1] = b[k];
          }
        }
        continue;
      }
      for (int64_t p = 0; p < pixels; ++p, to += range.count) {
        for (int64_t c = 0; c < range.count; ++c) {
          const Source source = sources_[static_cast<size_t>(range.first + c)];
          to[c] = inputs[source.part]
                      .Data<const Element>()[p * partChannels_[source.part] + source.channel];
        }
      }
    }
  }

  // Whether a range of two groups interleaves two runs, each within one part.
  bool Interleaves(ChannelRange range) const {
    if (groups_ != 2 || range.first % 2 != 0 || range.count % 2 != 0 || range.count == 0) {
      return false;
    }
    const auto first = static_cast<size_t>(range.first);
    const auto last = static_cast<size_t>(range.first + range.count) - 1;
    return sources_[first].part == sources_[last - 1].part &&
           sources_[first + 1].part == sources_[last].part;
  }

  Shape logical_;  // [N, C, H, W] of the input, all parts together.
  int64_t groups_;
  std::vector<int64_t> partChannels_;
  std::vector<Source> sources_;       // By channel in the shuffled order.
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

// The input as one value: a lone operand of any shape, or parts of [N, C_k, H, W] that join
// along the channels.
ValueInfo JoinedInput(PrepareContext& context, size_t parts, std::vector<int64_t>& channels) {
  const ValueInfo& first = context.Input(0);
  if (parts == 1) {
    channels = {ElementCount(first.shape)};
    return first;
  }
  ValueInfo joined{first.type, first.shape};
  if (joined.shape.size() != 4) {
    PrepareContext::Refuse("the joined parts have not four axes but " + ShapeText(first.shape));
  }
  joined.shape[1] = 0;
  for (size_t k = 0; k < parts; ++k) {
    const ValueInfo& part = context.Input(k);
    Shape expected = first.shape;
    expected[1] = part.shape.size() == 4 ? part.shape[1] : 0;
    if (part.type != first.type || part.shape != expected) {
      PrepareContext::Refuse("part " + std::to_string(k) + " of shape " + ShapeText(part.shape) +
                             " does not join " + ShapeText(first.shape) + " along the channels");
    }
    channels.push_back(part.shape[1]);
    joined.shape[1] += part.shape[1];
  }
  CheckShape(joined.shape, "the joined parts");
  return joined;
}

}  // namespace

std::unique_ptr<Step> PrepareChannelShuffle(PrepareContext& context) {
  const int64_t partCount = context.Int("parts", 1);
  if (partCount < 1 || context.InputCount() < static_cast<size_t>(partCount) + 2) {
    PrepareContext::Refuse("the operands do not give " + std::to_string(partCount) + " parts");
  }
  const auto parts = static_cast<size_t>(partCount);
  std::vector<int64_t> partChannels;
  const ValueInfo data = JoinedInput(context, parts, partChannels);
  const Shape grouped = ReshapedShape(data, context.ConstantInts(parts), false);
  if (grouped.size() != 5) {
    PrepareContext::Refuse("shape " + ShapeText(grouped) + " of the groups has not five axes");
  }
  const ValueInfo transposed{data.type,
                             {grouped[0], grouped[2], grouped[1], grouped[3], grouped[4]}};
  const Shape shuffled = ReshapedShape(transposed, context.ConstantInts(parts + 1), false);
  const Shape logical = {grouped[0], grouped[1] * grouped[2], grouped[3], grouped[4]};
  const int64_t channels = logical[1];
  if (parts == 1) {
    // A lone input is read as planes of [N, C, H, W], whatever its own shape.
    partChannels = {channels};
  } else if (data.shape != logical) {
    PrepareContext::Refuse("the joined parts of shape " + ShapeText(data.shape) +
                           " are not grouped along the channels as " + ShapeText(grouped));
  }
  std::vector<Source> sources(static_cast<size_t>(channels));
  for (int64_t c = 0; c < channels; ++c) {
    int64_t channel = (c % grouped[1]) * grouped[2] + c / grouped[1];
    size_t part = 0;
    while (channel >= partChannels[part]) channel -= partChannels[part++];
    sources[static_cast<size_t>(c)] = {part, channel};
  }

  const int64_t slices = context.Int("ranges", 0);
  if (slices < 0 || context.InputCount() != parts + 2 + 2 * static_cast<size_t>(slices) ||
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
    ranges.push_back(SlicedRange(context, parts + 2 + 2 * o, channels));
    Shape shape = {logical[0], ranges.back().count, logical[2], logical[3]};
    if (ranges.back().count == 0) {
      context.SetOutputConstant(o, Tensor(data.type, std::move(shape)));
    } else {
      context.SetOutput(o, data.type, std::move(shape));
    }
  }
  // The step tells the layouts apart by the first input's shape in memory, which is the same
  // either way only where its C, H and W are equal; unless the two orders then agree, it stays
  // planar.
  const bool sameShapes = partChannels[0] == logical[2] && partChannels[0] == logical[3];
  const bool sameOrder = logical[2] * logical[3] == 1 || channels == 1;
  const bool layoutFree =
      data.shape == logical && shuffled == logical && (!sameShapes || sameOrder);
  if (layoutFree) context.SetLayoutFree();
  context.AddWork(ElementCount(logical));
  return std::make_unique<ChannelShuffleStep>(logical, grouped[1], std::move(partChannels),
                                              std::move(sources), std::move(ranges),
                                              ElementSize(data.type), layoutFree);
}

}  // namespace ns_qim::runtime::structural
