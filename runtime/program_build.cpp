// The last part of a preparation: the steps that matter, their buffers, and the program.
#include <algorithm>
#include <map>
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

// Frees the elements of each constant that steps read only while they are finished, such as
// weights that a library step keeps converted, and that is no result of the graph: each as soon as
// the last step that reads it is finished, so that the load never holds both forms of all weights.
class LoadOnlyConstants {
 public:
  LoadOnlyConstants(std::span<PendingStep* const> kept, const std::deque<PreparedValue>& values,
                    std::span<const int32_t> outputs,
                    std::vector<std::unique_ptr<Tensor>>& constants)
      : kept(kept), values(values) {
    for (size_t k = 0; k < kept.size(); ++k) {
      for (const int32_t input : kept[k]->inputs) {
        if (const Tensor* constant = ConstantOf(input)) readers[constant].last = k;
      }
    }
    for (const int32_t output : outputs) {
      if (const Tensor* constant = ConstantOf(output)) readers[constant].readAtRun = true;
    }
    for (const std::unique_ptr<Tensor>& constant : constants) {
      if (const auto found = readers.find(constant.get()); found != readers.end()) {
        found->second.owned = constant.get();
      }
    }
  }

  // Once kept step `k` is finished; returns the bytes freed.
  int64_t Finished(size_t k) {
    int64_t freed = 0;
    const PendingStep& step = *kept[k];
    for (size_t i = 0; i < step.inputs.size(); ++i) {
      const Tensor* constant = ConstantOf(step.inputs[i]);
      if (!constant) continue;
      Readers& entry = readers[constant];
      entry.readAtRun = entry.readAtRun || step.step->ReadsAtRun(i);
      if (entry.last != k || entry.readAtRun || !entry.owned) continue;
      freed += static_cast<int64_t>(entry.owned->bytes.size());
      std::vector<std::byte>().swap(entry.owned->bytes);
      entry.owned = nullptr;
    }
    return freed;
  }

 private:
  struct Readers {
    size_t last = 0;
    bool readAtRun = false;
    Tensor* owned = nullptr;  // Null for a constant that this preparation does not hold.
  };

  const Tensor* ConstantOf(int32_t value) const {
    return value == kAbsent ? nullptr : values[value].info.constant;
  }

  std::span<PendingStep* const> kept;
  const std::deque<PreparedValue>& values;
  std::map<const Tensor*, Readers> readers;
};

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
  LoadOnlyConstants loadOnly(kept, values, graph.outputs, constants);
  for (size_t k = 0; k < kept.size(); ++k) {
    kept[k]->step->Finish(kept[k]->inputShapes, kept[k]->outputShapes);
    modelBytes -= loadOnly.Finished(k);
  }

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
      throw Refusal("a run would take more than 2^36 operations");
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
