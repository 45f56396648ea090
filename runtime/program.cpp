#include "runtime/program.h"

#include <sys/mman.h>

#include <cstring>

#include "runtime/graph.h"
#include "runtime/large_pages.h"

namespace ns_qim::runtime {
namespace {

// From this size on, a block has pages of its own. Zeroing the arena of a network on 80 x 80
// pixels took 60 % of its load, nearly all of it in faulting the pages in; the first run faults
// them in anyway as it writes them.
constexpr size_t kMappedBytes = size_t{128} << 10;

}  // namespace

void AlignedDelete::operator()(std::byte* block) const {
  if (mappedBytes > 0) {
    munmap(block, mappedBytes);
  } else {
    ::operator delete[](block, std::align_val_t{64});
  }
}

AlignedBlock AllocateAligned(size_t bytes) {
  if (bytes >= kMappedBytes) {
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    PreferLargePages(pages, bytes);
    return AlignedBlock(static_cast<std::byte*>(pages), AlignedDelete{bytes});
  }
  AlignedBlock block(new (std::align_val_t{64}) std::byte[bytes > 0 ? bytes : 1]);
  std::memset(block.get(), 0, bytes);
  return block;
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
