/*
 * Holds several prepared steps for one operation and forwards each call to the one whose recorded
 * shapes match. Finish drops the choices that don't fit, and ReadsAtRun and Run then work on what
 * is left. Finish has to come before ReadsAtRun, which asks the front entry without comparing
 * shapes.
 */
#include "runtime/dnnl/selected_step.h"

#include <algorithm>
#include <limits>

namespace ns_qim::runtime {
namespace {

bool SameShapes(std::span<const TensorView> views, const std::vector<Shape>& shapes) {
  if (views.size() != shapes.size()) return false;
  for (size_t i = 0; i < views.size(); ++i) {
    if (!std::ranges::equal(views[i].shape, shapes[i])) return false;
  }
  return true;
}

class SelectedStep final : public Step {
 public:
  explicit SelectedStep(std::vector<LayoutChoice> choices) : choices(std::move(choices)) {}

  // Only the choice for the shapes that the step will be handed is finished.
  void Finish(std::span<const Shape> inputs, std::span<const Shape> outputs) override {
    // Several choices with the same shapes may stay, but only the first is finished. Run also
    // stops at its first match, so both settle on the same one.
    std::erase_if(choices, [&](const LayoutChoice& choice) {
      return !std::ranges::equal(inputs, choice.inputs) ||
             !std::ranges::equal(outputs, choice.outputs);
    });
    if (!choices.empty()) choices.front().step->Finish(inputs, outputs);
  }

  bool ReadsAtRun(size_t input) const override {
    return choices.empty() || choices.front().step->ReadsAtRun(input);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    for (LayoutChoice& choice : choices) {
      if (SameShapes(inputs, choice.inputs) && SameShapes(outputs, choice.outputs)) {
        return choice.step->Run(inputs, outputs, scratch);
      }
    }
    // Outputs of other types are skipped and keep what they held.
    for (const TensorView& output : outputs) {
      if (output.type != DataType::FLOAT) continue;
      std::fill_n(output.Data<float>(), output.Count(), std::numeric_limits<float>::quiet_NaN());
    }
  }

 private:
  std::vector<LayoutChoice> choices;
};

}  // namespace

std::unique_ptr<Step> SelectByShapes(std::vector<LayoutChoice> choices) {
  return std::make_unique<SelectedStep>(std::move(choices));
}

}  // namespace ns_qim::runtime
