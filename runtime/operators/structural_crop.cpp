// CenterCropPad (opset 18): each named axis is cut to its target extent around its centre, or
// padded with zeros on both sides. An odd difference leaves the extra element at the end either
// way: the crop starts half an element before the centre, the padding puts one more after it.
#include <algorithm>
#include <cstring>
#include <string>

#include "runtime/operators/structural.h"

namespace ns_qim::runtime::structural {
namespace {

// Output position o of an axis reads input position o + shift, or zero outside the input.
struct CropAxis {
  int64_t input = 0;
  int64_t output = 0;
  int64_t shift = 0;
};

class CenterCropPadStep final : public Step {
 public:
  CenterCropPadStep(size_t elementSize, std::vector<CropAxis> axes)
      : elementSize_(elementSize), axes_(std::move(axes)) {
    std::vector<int64_t> in, out;
    for (const CropAxis& axis : axes_) {
      in.push_back(axis.input);
      out.push_back(axis.output);
    }
    inputStrides_ = RowMajorStrides(in);
    outputStrides_ = RowMajorStrides(out);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    Walk(0, inputs[0].Data<const std::byte>(), outputs[0].Data<std::byte>());
  }

 private:
  void Walk(size_t d, const std::byte* input, std::byte* output) const {
    const CropAxis& axis = axes_[d];
    const auto size = static_cast<int64_t>(elementSize_);
    // The output positions whose source lies inside the input: [lo, hi).
    const int64_t lo = std::clamp<int64_t>(-axis.shift, 0, axis.output);
    const int64_t hi = std::clamp<int64_t>(axis.input - axis.shift, lo, axis.output);
    const int64_t block = outputStrides_[d] * size;
    std::memset(output, 0, static_cast<size_t>(lo * block));
    std::memset(output + hi * block, 0, static_cast<size_t>((axis.output - hi) * block));
    if (d + 1 == axes_.size()) {
      std::memcpy(output + lo * size, input + (lo + axis.shift) * size,
                  static_cast<size_t>((hi - lo) * size));
      return;
    }
    for (int64_t o = lo; o < hi; ++o) {
      Walk(d + 1, input + (o + axis.shift) * inputStrides_[d] * size, output + o * block);
    }
  }

  size_t elementSize_;
  std::vector<CropAxis> axes_;
  Shape inputStrides_;
  Shape outputStrides_;
};

std::unique_ptr<Step> PrepareCenterCropPad(PrepareContext& context) {
  const ValueInfo& data = context.Input(0);
  const auto rank = static_cast<int64_t>(data.shape.size());
  std::vector<int64_t> axes = context.Ints("axes");
  if (!context.FindAttribute("axes")) {
    for (int64_t a = 0; a < rank; ++a) axes.push_back(a);
  }
  axes = PrepareContext::NormalizeAxes(axes, rank);
  const std::vector<int64_t> targets = context.ConstantInts(1);
  if (targets.size() != axes.size()) {
    PrepareContext::Refuse("shape " + ShapeText(targets) +
                           " does not give one extent for each of " + std::to_string(axes.size()) +
                           " axes");
  }
  std::vector<CropAxis> crop;
  for (const int64_t extent : data.shape) crop.push_back({extent, extent, 0});
  for (size_t k = 0; k < axes.size(); ++k) {
    CropAxis& axis = crop[static_cast<size_t>(axes[k])];
    axis.output = targets[k];
    if (axis.output < 0) PrepareContext::Refuse("shape " + ShapeText(targets) + " is negative");
    axis.shift = axis.input >= axis.output ? (axis.input - axis.output) / 2
                                           : -((axis.output - axis.input) / 2);
  }
  Shape out;
  for (const CropAxis& axis : crop) out.push_back(axis.output);
  CheckShape(out, "the output");
  if (ElementCount(out) == 0 || rank == 0) {
    if (rank == 0) {
      context.SetOutputAlias(0, 0, out);
    } else {
      context.SetOutputConstant(0, Tensor(data.type, std::move(out)));
    }
    return nullptr;
  }
  context.SetOutput(0, data.type, out);
  context.AddWork(ElementCount(out));
  return std::make_unique<CenterCropPadStep>(ElementSize(data.type), std::move(crop));
}

constexpr OperatorEntry kOperators[] = {
    {"CenterCropPad", PrepareCenterCropPad, 18},
};

}  // namespace

std::span<const OperatorEntry> CropOperators() { return kOperators; }

}  // namespace ns_qim::runtime::structural
