// The last part of a preparation: the steps that matter, their buffers, and the program.
#include <algorithm>
#include <string>

#include "cpu/buffer_plan.h"
#include "runtime/layout.h"
#include "runtime/limits.h"
#include "runtime/preparer.h"
#include "runtime/refusal.h"

namespace ns_qim::runtime {
namespace {

// Buffers start at multiples of this many bytes, which suits every vector width.
constexpr size_t kAlignment = 64;

size_t RoundedUp(size_t bytes) { return (bytes + kAlignment - 1) / kAlignment * kAlignment; }

}  // namespace

// A step runs when a result of the graph depends on what it writes. Steps come in the order of
// execution, so one walk back from the results finds them all.
std::vector<bool> Preparer::LiveSteps() const {
  std::vector<bool> needed(values.size());  // By owner.
  const auto need = [&](int32_t value) {
    if (value != kAbsent && values[value].owner != kAbsent) needed[values[value].owner] = true;
  };
  for (const int32_t output : graph.outputs) need(output);
  std::vector<bool> live(steps.size());
  for (size_t i = steps.size(); i-- > 0;) {
    live[i] = std::ranges::any_of(steps[i].outputs, [&](int32_t output) {
      return output != kAbsent && needed[values[output].owner];
    });
    if (live[i]) std::ranges::for_each(steps[i].inputs, need);
  }
  return live;
}

// Step numbers for the lifetimes: 0 writes the inputs, i + 1 is step i, and the last one reads the
// results.
PreparedModel Preparer::Build() {
  const std::vector<bool> live = LiveSteps();
  std::vector<PendingStep*> kept;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (live[i]) kept.push_back(&steps[i]);
  }
  for (PendingStep* step : kept) step->step->Finish(step->inputShapes, step->outputShapes);

  std::vector<int32_t> bufferOf(values.size(), kAbsent);
  std::vector<BufferLifetime> lifetimes;
  const auto use = [&](int32_t value, size_t step) {
    if (value == kAbsent || values[value].owner == kAbsent) return;
    const int32_t owner = values[value].owner;
    if (bufferOf[owner] == kAbsent) {
      bufferOf[owner] = static_cast<int32_t>(lifetimes.size());
      const PreparedValue& owned = values[owner];
      const size_t bytes =
          static_cast<size_t>(ElementCount(owned.info.shape)) * ElementSize(owned.info.type);
      lifetimes.push_back({RoundedUp(bytes), step, step});
    }
    BufferLifetime& lifetime = lifetimes[bufferOf[owner]];
    lifetime.firstStep = std::min(lifetime.firstStep, step);
    lifetime.lastStep = std::max(lifetime.lastStep, step);
  };
  for (const int32_t input : graph.inputs) use(input, 0);
  size_t scratchBytes = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    for (const int32_t output : kept[i]->outputs) use(output, i + 1);
    for (const int32_t input : kept[i]->inputs) use(input, i + 1);
    scratchBytes = std::max(scratchBytes, kept[i]->scratchBytes);
    if (kept[i]->work > kMaxWorkPerRun - workPerRun) {
      throw Refusal("a run would take more than " + PowerOfTwoText(kMaxWorkPerRun) + " operations");
    }
    workPerRun += kept[i]->work;
  }
  for (const int32_t output : graph.outputs) use(output, kept.size() + 1);

  const BufferPlan plan = PlanBuffers(lifetimes);
  CountBytes(static_cast<int64_t>(plan.size));
  CountBytes(static_cast<int64_t>(RoundedUp(scratchBytes)));

  std::vector<ValueStorage> storage(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const PreparedValue& value = values[i];
    storage[i].type = value.info.type;
    storage[i].shape = PhysicalShape(value.info.shape, value.layout);
    storage[i].constant = value.info.constant;
    if (value.owner != kAbsent && bufferOf[value.owner] != kAbsent) {
      storage[i].buffer = static_cast<size_t>(bufferOf[value.owner]);
    }
  }

  std::vector<ProgramStep> program;
  program.reserve(kept.size());
  for (PendingStep* step : kept) {
    program.push_back({std::move(step->step), step->inputs, step->outputs,
                       std::move(step->inputShapes), std::move(step->outputShapes)});
  }

  PreparedModel prepared;
  prepared.inputs = graph.inputs;
  prepared.outputs = graph.outputs;
  for (const int32_t output : graph.outputs)
    prepared.outputTypes.push_back(values[output].info.type);
  prepared.steps = program.size();
  prepared.workPerRun = workPerRun;
  prepared.bytes = modelBytes;
  prepared.program =
      std::make_unique<Program>(std::move(constants), std::move(storage), std::move(program),
                                plan.offsets, plan.size, RoundedUp(scratchBytes));
  return prepared;
}

}  // namespace ns_qim::runtime
