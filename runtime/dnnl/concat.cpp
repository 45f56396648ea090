// Concat of images, channels last, so that a join of convolutions' results needs no transposes.
// Lower ranks are left to the plain operator, which copies rows as fast.
//
// A join along the channels whose only reader is an inference BatchNormalization, as each layer
// of a densely connected block has it, writes its result normalised (and through a ReLU after
// that), with a loop of our own: the joined image is then never written bare and read again.
#include <iterator>

#include "runtime/dnnl/channel_normalization.h"
#include "runtime/dnnl/claims.h"
#include "runtime/dnnl/convolution_step.h"
#include "runtime/dnnl/node_window.h"
#include "runtime/shapes.h"

namespace ns_qim::runtime {
namespace {

class ConcatStep final : public Step {
 public:
  ConcatStep(std::unique_ptr<Step> library, std::vector<int64_t> widths, bool alongChannels)
      : library(std::move(library)), widths(std::move(widths)), alongChannels(alongChannels) {}

  bool Absorb(PrepareContext& next, size_t operand) override {
    if (!normalization) {
      if (!alongChannels || operand != 0) return false;
      normalization = NormalizationOf(next);
      if (!normalization) return false;
      next.HoldBytes(static_cast<int64_t>(normalization->parameters.size() * sizeof(float)));
      return true;
    }
    return normalization->AbsorbRelu(next);
  }

  void Finish(std::span<const Shape> inputs, std::span<const Shape> outputs) override {
    if (!normalization) library->Finish(inputs, outputs);
  }

  // The normalisation's statistics, handed after the parts, are taken at load.
  bool ReadsAtRun(size_t input) const override {
    if (!normalization) return library->ReadsAtRun(input);
    return input < widths.size();
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    if (!normalization) {
      library->Run(inputs, outputs, scratch);
      return;
    }
    const int64_t channels = normalization->channels;
    float* y = outputs[0].Data<float>();
    const int64_t pixels = outputs[0].Count() / channels;
    int64_t first = 0;
    for (size_t i = 0; i < widths.size(); ++i) {
      const int64_t width = widths[i];
      NormalizeChannelsLast(normalization->Rows(first, width), inputs[i].Data<float>(), width,
                            y + first, channels, pixels);
      first += width;
    }
  }

 private:
  std::unique_ptr<Step> library;
  std::vector<int64_t> widths;  // The channels of each part.
  bool alongChannels;
  std::optional<ChannelNormalization> normalization;
};

std::unique_ptr<Step> Claim(PrepareContext& context) {
  const Shape result = context.DeclaredShape(0);
  const auto rank = static_cast<int64_t>(result.size());
  if (rank < 4 || rank > 5) PrepareContext::Refuse("only images are joined channels last");
  const int64_t axis = PrepareContext::NormalizeAxis(context.Int("axis", 0), rank);
  const Format layout = ChannelsLastFormat(rank);
  std::vector<Desc> parts;
  std::vector<int64_t> widths;
  StepBuilder::Arguments arguments;
  for (size_t i = 0; i < context.InputCount(); ++i) {
    const ValueInfo& input = context.Input(i);
    if (input.type != DataType::FLOAT || std::ssize(input.shape) != rank) {
      PrepareContext::Refuse("only FLOAT images of one rank are joined");
    }
    // The library takes no empty part; the plain operator skips them.
    if (ElementCount(input.shape) == 0) PrepareContext::Refuse("an empty part");
    parts.push_back(FloatDesc(Dims(input.shape.begin(), input.shape.end()), layout));
    widths.push_back(input.shape[1]);
    arguments.emplace_back(DNNL_ARG_MULTIPLE_SRC + static_cast<int>(i), InputPlace(i));
  }
  arguments.emplace_back(DNNL_ARG_DST, OutputPlace(0));
  const dnnl::concat::primitive_desc descriptor(
      FloatDesc(Dims(result.begin(), result.end()), layout), static_cast<int>(axis), parts,
      SharedEngine(), PrimitiveContext::Attributes());
  StepBuilder builder;
  builder.Add(descriptor, arguments);
  for (size_t i = 0; i < context.InputCount(); ++i) {
    context.SetInputLayout(i, Layout::CHANNELS_LAST);
  }
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return std::make_unique<ConcatStep>(builder.Build(context), std::move(widths), axis == 1);
}

}  // namespace

std::unique_ptr<Step> ClaimConcat(PrepareContext& context) {
  return ClaimWithLibrary(context, Claim);
}

}  // namespace ns_qim::runtime
