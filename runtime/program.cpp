#include "runtime/program.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "runtime/graph.h"

namespace ns_qim::runtime {
namespace {

constexpr size_t kBlockAlignment = 64;

}  // namespace

void AlignedDelete::operator()(std::byte* /*block*/) const { std::free(start); }

// Through calloc, which clears only memory that the heap has held before: zeroing the arena of a
// network on 80 x 80 pixels took 60 % of its load, nearly all of it in faulting fresh pages in,
// which its first run does anyway as it writes them. Pages mapped for the arena alone loaded that
// network 0.15 ms faster still, but left the heap's freed memory beside them: the transformer
// encoder's peak of a load and a run rose from 24 to 25.6 MiB.
AlignedBlock AllocateAligned(size_t bytes) {
  if (bytes > SIZE_MAX - kBlockAlignment) throw std::bad_alloc();
  void* start = std::calloc(bytes + kBlockAlignment, 1);
  if (!start) throw std::bad_alloc();
  const auto address = reinterpret_cast<uintptr_t>(start);
  const uintptr_t aligned = (address + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
  return AlignedBlock(static_cast<std::byte*>(start) + (aligned - address), AlignedDelete{start});
}

Program::Program(std::vector<std::unique_ptr<Tensor>> newConstants,
                 std::vector<ValueStorage> newValues, std::vector<ProgramStep> newSteps,
                 std::span<const size_t> bufferOffsets, size_t newArenaBytes,
                 size_t newScratchBytes)
    : constants(std::move(newConstants)),
      values(std::move(newValues)),
      steps(std::move(newSteps)),
      arenaBytes(newArenaBytes),
      scratchBytes(newScratchBytes),
      arena(AllocateAligned(arenaBytes + kReadSlack)),  // Every buffer is followed by slack.
      scratch(AllocateAligned(scratchBytes)) {
  for (const size_t offset : bufferOffsets) buffers.push_back(arena.get() + offset);

  size_t viewCount = 0;
  for (const ProgramStep& step : steps) viewCount += step.inputs.size() + step.outputs.size();
  views.reserve(viewCount);  // The spans below point into it.
  for (ProgramStep& step : steps) {
    const size_t first = views.size();
    const auto add = [&](int32_t value, const Shape& shape) {
      TensorView view = value == kAbsent ? TensorView{} : View(value);
      if (value != kAbsent) view.shape = shape;
      views.push_back(view);
    };
    for (size_t i = 0; i < step.inputs.size(); ++i) add(step.inputs[i], step.inputShapes[i]);
    for (size_t i = 0; i < step.outputs.size(); ++i) add(step.outputs[i], step.outputShapes[i]);
    const std::span<const TensorView> all(views.data() + first, views.size() - first);
    bound.push_back(
        {step.step.get(), all.first(step.inputs.size()), all.last(step.outputs.size())});
  }
}

bool Program::Run() {
  const std::span<std::byte> block(scratch.get(), scratchBytes);
  const uint64_t failedBefore = FailedRuns();
  for (const BoundStep& step : bound) step.step->Run(step.inputs, step.outputs, block);
  return FailedRuns() == failedBefore;
}

TensorView Program::View(int32_t value) const {
  const ValueStorage& storage = values[value];
  void* data = storage.constant ? const_cast<std::byte*>(storage.constant->bytes.data())
                                : buffers[storage.buffer];
  return {storage.type, storage.shape, data};
}

}  // namespace ns_qim::runtime
