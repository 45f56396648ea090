#include "runtime/program_build.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cpu/buffer_plan.h"
#include "runtime/large_pages.h"
#include "runtime/layout.h"
#include "runtime/limits.h"
#include "runtime/refusal.h"
#include "runtime/work_prices.h"

namespace ns_qim::runtime {
namespace {

// Buffers start at multiples of this many bytes, which suits every vector width.
constexpr size_t kAlignment = 64;

// Blocks are placed once the steps since the last placing have asked for a large page or more:
// either nearly whole large pages, so that few of the blocks' pages are small ones, or several,
// so that the weights that they are made from, held until then, stay a few megabytes.
bool TimeToPlace(size_t askedBytes) {
  constexpr size_t kLargePage = size_t{2} << 20;
  if (askedBytes < kLargePage) return false;
  return askedBytes % kLargePage <= kLargePage / 8 || askedBytes >= 4 * kLargePage;
}

size_t RoundedUp(size_t bytes) { return (bytes + kAlignment - 1) / kAlignment * kAlignment; }

// The bytes of a value's elements.
size_t BytesOf(const PreparedValue& value) {
  return static_cast<size_t>(ElementCount(value.info.shape)) * ElementSize(value.info.type);
}

// What a step reads and writes, each value once as it names it.
int64_t MovedBytes(const PendingStep& step, const std::deque<PreparedValue>& values) {
  int64_t bytes = 0;
  for (const std::vector<int32_t>* operands : {&step.inputs, &step.outputs}) {
    for (const int32_t value : *operands) {
      if (value == kAbsent) continue;
      const ValueInfo& info = values[value].info;
      bytes += ElementCount(info.shape) * static_cast<int64_t>(ElementSize(info.type));
    }
  }
  return bytes;
}

// Frees the elements of each constant that steps read only while they are finished, such as
// weights that a library step keeps converted, and that is no result of the graph, once the steps
// are finished: the model keeps one form of its weights.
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

  // Once kept step `k` and those before it are finished; returns the bytes freed.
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
      TensorBytes().swap(entry.owned->bytes);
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

// A step runs when a result of the graph depends on what it writes. Steps come in the order of
// execution, so one walk back from the results finds them all.
std::vector<bool> LiveSteps(const LayoutPlan& plan, const std::vector<int32_t>& outputs) {
  return NeededForOutputs(plan.steps, outputs, plan.values.size(), [&](int32_t value) {
    return value == kAbsent ? kAbsent : plan.values[value].owner;
  });
}

// Gives a step's only result the buffer of an operand that it reads last, where the step can write
// the one over the other (Step::WriteResultOver), as a convolution its sum with a residual: the
// result then needs no buffer of its own, and the memory that the sum reads is the memory that it
// writes. Neither the caller's inputs nor the graph's results are written over.
void ShareResultBuffers(std::span<PendingStep* const> kept, std::deque<PreparedValue>& values,
                        const std::vector<int32_t>& inputs, const std::vector<int32_t>& outputs) {
  const auto owner = [&](int32_t value) { return BufferOf(values, value); };
  const auto bytes = [&](int32_t value) { return BytesOf(values[value]); };
  // By buffer: the values that it holds, the last step that reads it, and whether the caller
  // fills or reads it.
  std::vector<std::vector<int32_t>> held(values.size());
  for (size_t v = 0; v < values.size(); ++v) {
    if (owner(static_cast<int32_t>(v)) != kAbsent) {
      held[values[v].owner].push_back(static_cast<int32_t>(v));
    }
  }
  std::vector<int64_t> lastReader(values.size(), -1);
  std::vector<bool> caller(values.size(), false);
  for (size_t s = 0; s < kept.size(); ++s) {
    for (const int32_t input : kept[s]->inputs) {
      if (owner(input) != kAbsent) lastReader[owner(input)] = static_cast<int64_t>(s);
    }
  }
  for (const std::vector<int32_t>* named : {&inputs, &outputs}) {
    for (const int32_t value : *named) {
      if (owner(value) != kAbsent) caller[owner(value)] = true;
    }
  }
  for (size_t s = 0; s < kept.size(); ++s) {
    PendingStep& step = *kept[s];
    const int32_t result = step.outputs.size() == 1 ? step.outputs[0] : kAbsent;
    if (result == kAbsent || owner(result) != result) continue;
    for (size_t k = 0; k < step.inputs.size(); ++k) {
      const int32_t operand = step.inputs[k];
      const int32_t buffer = owner(operand);
      if (buffer == kAbsent || caller[buffer] || lastReader[buffer] != static_cast<int64_t>(s) ||
          std::ranges::count_if(step.inputs, [&](int32_t v) { return owner(v) == buffer; }) != 1) {
        continue;
      }
      const PreparedValue& read = values[operand];
      const PreparedValue& written = values[result];
      if (read.layout != written.layout || read.info.type != written.info.type ||
          step.inputShapes[k] != step.outputShapes[0] || bytes(operand) != bytes(buffer) ||
          bytes(buffer) != bytes(result) || !step.step->WriteResultOver(k)) {
        continue;
      }
      for (const int32_t value : held[result]) values[value].owner = buffer;
      held[buffer].insert(held[buffer].end(), held[result].begin(), held[result].end());
      held[result].clear();
      lastReader[buffer] = std::max(lastReader[buffer], lastReader[result]);
      caller[buffer] = caller[result];
      break;
    }
  }
}

}  // namespace

// Step numbers for the lifetimes: 0 writes the inputs, i + 1 is step i, and the last one reads the
// results.
PreparedModel BuildProgram(LayoutPlan& plan, const std::vector<int32_t>& inputs,
                           const std::vector<int32_t>& outputs) {
  const std::vector<bool> live = LiveSteps(plan, outputs);
  int64_t workPerRun = 0;
  std::vector<PendingStep*> kept;
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    if (live[i]) kept.push_back(&plan.steps[i]);
  }
  ShareResultBuffers(kept, plan.values, inputs, outputs);
  LoadOnlyConstants loadOnly(kept, plan.values, outputs, plan.constants);
  // The blocks of consecutive steps are placed together, and only then written: the constants
  // that they are made from last until then.
  // Each step's constants go as soon as the writers of it and of the steps before it have run.
  BlockPool pool;
  size_t written = 0;
  std::vector<size_t> asksUntil;  // By step of the placing: the pool's asks once it is finished.
  const auto place = [&](size_t end) {
    const size_t first = written;
    pool.Place([&](size_t writers) {
      for (; written < end && asksUntil[written - first] <= writers; ++written) {
        plan.modelBytes -= loadOnly.Finished(written);
      }
    });
    for (; written < end; ++written) plan.modelBytes -= loadOnly.Finished(written);
    asksUntil.clear();
  };
  for (size_t k = 0; k < kept.size(); ++k) {
    {
      const PooledBlocks pooled(pool);
      kept[k]->step->Finish(kept[k]->inputShapes, kept[k]->outputShapes);
    }
    asksUntil.push_back(pool.Asks());
    if (TimeToPlace(pool.AskedBytes())) place(k + 1);
  }
  place(kept.size());

  std::vector<int32_t> bufferOf(plan.values.size(), kAbsent);
  std::vector<BufferLifetime> lifetimes;
  const auto use = [&](int32_t value, size_t step) {
    if (value == kAbsent || plan.values[value].owner == kAbsent) return;
    const int32_t owner = plan.values[value].owner;
    if (bufferOf[owner] == kAbsent) {
      bufferOf[owner] = static_cast<int32_t>(lifetimes.size());
      lifetimes.push_back({RoundedUp(BytesOf(plan.values[owner])), step, step});
    }
    BufferLifetime& lifetime = lifetimes[bufferOf[owner]];
    lifetime.firstStep = std::min(lifetime.firstStep, step);
    lifetime.lastStep = std::max(lifetime.lastStep, step);
  };
  for (const int32_t input : inputs) use(input, 0);
  size_t scratchBytes = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    for (const int32_t output : kept[i]->outputs) use(output, i + 1);
    for (const int32_t input : kept[i]->inputs) use(input, i + 1);
    scratchBytes = std::max(scratchBytes, kept[i]->scratchBytes);
    const int64_t traffic = TrafficWork(MovedBytes(*kept[i], plan.values));
    if (kept[i]->work > kMaxWorkPerRun - workPerRun ||
        traffic > kMaxWorkPerRun - workPerRun - kept[i]->work) {
      throw Refusal("a run would take more than " + PowerOfTwoText(kMaxWorkPerRun) + " operations");
    }
    workPerRun += kept[i]->work + traffic;
  }
  for (const int32_t output : outputs) use(output, kept.size() + 1);

  const BufferPlan buffers = PlanBuffers(lifetimes);
  plan.CountBytes(static_cast<int64_t>(buffers.size));
  plan.CountBytes(static_cast<int64_t>(RoundedUp(scratchBytes)));

  std::vector<ValueStorage> storage(plan.values.size());
  for (size_t i = 0; i < plan.values.size(); ++i) {
    const PreparedValue& value = plan.values[i];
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
  prepared.inputs = inputs;
  prepared.outputs = outputs;
  for (const int32_t output : outputs)
    prepared.outputTypes.push_back(plan.values[output].info.type);
  prepared.steps = program.size();
  prepared.workPerRun = workPerRun;
  prepared.bytes = plan.modelBytes;
  prepared.program =
      std::make_unique<Program>(std::move(plan.constants), std::move(storage), std::move(program),
                                buffers.offsets, buffers.size, RoundedUp(scratchBytes));
  return prepared;
}

}  // namespace ns_qim::runtime
