#include "runtime/xnnpack/primitive.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "runtime/limits.h"
#include "runtime/refusal.h"

namespace ns_qim::runtime::xnnpack {
namespace {

thread_local SpendingMeter* activeMeter = nullptr;

// XNNPACK's memory comes from the plain operator new like the rest of the library's, so that the
// same counts and limits see it. Just below each aligned pointer lies the block it was cut from,
// and the block's whole size, which a meter counts.
struct BlockHeader {
  void* block;
  size_t size;   // As asked for.
  size_t whole;  // With the header and the room to align.
};

BlockHeader HeaderOf(const void* pointer) {
  BlockHeader header;
  std::memcpy(&header, static_cast<const std::byte*>(pointer) - sizeof header, sizeof header);
  return header;
}

// `alignment` is a power of 2.
void* AllocateAligned(void* /*context*/, size_t alignment, size_t size) {
  const size_t extra = sizeof(BlockHeader) + alignment - 1;
  if (size > std::numeric_limits<size_t>::max() - extra) return nullptr;
  SpendingMeter* meter = SpendingMeter::Active();
  if (meter && !meter->Take(size + extra)) return nullptr;
  void* block = ::operator new(size + extra, std::nothrow);
  if (!block) {
    if (meter) meter->GiveBack(size + extra);
    return nullptr;
  }
  void* pointer = static_cast<std::byte*>(block) + sizeof(BlockHeader);
  size_t room = size + alignment - 1;
  std::align(alignment, size, pointer, room);
  const BlockHeader header{block, size, size + extra};
  std::memcpy(static_cast<std::byte*>(pointer) - sizeof header, &header, sizeof header);
  return pointer;
}

void* Allocate(void* context, size_t size) {
  return AllocateAligned(context, alignof(std::max_align_t), size);
}

void Deallocate(void* /*context*/, void* pointer) {
  if (!pointer) return;
  const BlockHeader header = HeaderOf(pointer);
  if (SpendingMeter* meter = SpendingMeter::Active()) meter->GiveBack(header.whole);
  ::operator delete(header.block);
}

void* Reallocate(void* context, void* pointer, size_t size) {
  void* moved = Allocate(context, size);
  if (!moved || !pointer) return moved;
  std::memcpy(moved, pointer, std::min(size, HeaderOf(pointer).size));
  Deallocate(context, pointer);
  return moved;
}

constexpr xnn_allocator kAllocator{nullptr,    Allocate,        Reallocate,
                                   Deallocate, AllocateAligned, Deallocate};

}  // namespace

bool Ready() {
  // Never undone: the operators of a model may outlive any one owner of the library.
  static const bool ready = xnn_initialize(&kAllocator) == xnn_status_success;
  return ready;
}

SpendingMeter::SpendingMeter(PrepareContext& context)
    : context(context), outer(activeMeter), room(std::max<int64_t>(context.BytesLeft(), 0)) {
  activeMeter = this;
}

SpendingMeter::~SpendingMeter() { activeMeter = outer; }

SpendingMeter* SpendingMeter::Active() { return activeMeter; }

bool SpendingMeter::Take(size_t bytes) {
  // What was given back below zero was counted for an earlier step, not for this one.
  if (bytes > static_cast<size_t>(room - std::max<int64_t>(taken, 0))) {
    stopped = true;
    return false;
  }
  taken += static_cast<int64_t>(bytes);
  return true;
}

void SpendingMeter::Settle(bool kept) {
  // A Refusal, which ends the load: declining would leave the node to its plain step, and the
  // model would load on other steps than those its memory was counted for.
  if (stopped) throw Refusal(ModelBytesRefusal());
  if (kept) context.HoldBytes(std::max<int64_t>(taken, 0));
}

void CountCopy(size_t bytes) {
  SpendingMeter* meter = SpendingMeter::Active();
  if (meter && !meter->Take(bytes))
    PrepareContext::Refuse("a copy of its own would pass the limit");
}

std::unique_ptr<Step> MeteredClaim(PrepareContext& context,
                                   std::unique_ptr<Step> (*claim)(PrepareContext&)) {
  // The library starts outside any meter: a start that failed at one model's limit would leave
  // XNNPACK off for every model after it.
  if (!Ready()) return nullptr;
  SpendingMeter meter(context);
  std::unique_ptr<Step> step;
  try {
    step = claim(context);
  } catch (const Unsupported&) {
    meter.Settle(false);
    throw;
  }
  meter.Settle(step != nullptr);
  return step;
}

Operator Created(xnn_status status, xnn_operator_t op) {
  Operator owned(op);
  if (status != xnn_status_success) owned.reset();
  return owned;
}

void XnnpackOperatorStep::Run(std::span<const TensorView> inputs,
                              std::span<const TensorView> outputs,
                              std::span<std::byte> /*scratch*/) {
  if (bind(op.get(), extents, inputs, outputs) != xnn_status_success ||
      xnn_run_operator(op.get(), nullptr) != xnn_status_success) {
    ReportFailedRun();
  }
}

std::unique_ptr<Step> BoundStep(Operator op, Bind bind, const Extents& extents, size_t inputCount,
                                size_t outputCount) {
  if (!op) return nullptr;
  std::vector<float> input(inputCount + XNN_EXTRA_BYTES / sizeof(float));
  std::vector<float> output(outputCount);
  const TensorView inputs{.type = DataType::FLOAT, .shape = {}, .data = input.data()};
  const TensorView outputs{.type = DataType::FLOAT, .shape = {}, .data = output.data()};
  if (bind(op.get(), extents, {&inputs, 1}, {&outputs, 1}) != xnn_status_success) return nullptr;
  return std::make_unique<XnnpackOperatorStep>(std::move(op), bind, extents);
}

PaddedFloats::PaddedFloats(const float* first, size_t count) {
  const size_t padded = count + XNN_EXTRA_BYTES / sizeof(float);
  CountCopy(padded * sizeof(float));
  values.assign(padded, 0.0f);
  std::copy_n(first, count, values.begin());
}

bool FloatInputs(const PrepareContext& context) {
  for (size_t i = 0; i < context.InputCount(); ++i) {
    if (!context.HasInput(i)) continue;
    const ValueInfo& input = context.Input(i);
    if (input.type != DataType::FLOAT || ElementCount(input.shape) <= 0) return false;
  }
  return true;
}

bool AddsComputedValueOfSameShape(const PrepareContext& next, size_t operand) {
  if (next.OpType() != "Add" || next.InputCount() != 2 || next.OutputCount() != 1) return false;
  const ValueInfo& other = next.Input(1 - operand);
  const ValueInfo& mine = next.Input(operand);
  return other.type == DataType::FLOAT && !other.constant && other.shape == mine.shape &&
         next.DeclaredShape(0) == mine.shape;
}

bool AllInputsConstant(const PrepareContext& context) {
  for (size_t i = 0; i < context.InputCount(); ++i) {
    if (context.HasInput(i) && !context.Input(i).constant) return false;
  }
  return true;
}

const Tensor* Constant(const PrepareContext& context, size_t index) {
  return index < context.InputCount() && context.HasInput(index) ? context.Input(index).constant
                                                                 : nullptr;
}

const Tensor* ConstantFilter(const PrepareContext& context) {
  if (!Ready() || !FloatInputs(context) || AllInputsConstant(context)) return nullptr;
  const ValueInfo& input = context.Input(0);
  const Tensor* weights = Constant(context, 1);
  if (input.constant || !weights || input.shape.size() != 4 || weights->shape.size() != 4) {
    return nullptr;
  }
  return weights;
}

bool ReadConstantBias(const PrepareContext& context, int64_t count, const float*& bias) {
  bias = nullptr;
  if (!context.HasInput(2)) return true;
  const Tensor* values = Constant(context, 2);
  if (!values || values->Count() != count) return false;
  bias = values->Data<float>();
  return true;
}

bool TableFits(int64_t outputPixels, int64_t taps) {
  constexpr int64_t kMostPointers = kMaxTensorBytes / static_cast<int64_t>(sizeof(void*));
  return outputPixels > 0 && taps > 0 && outputPixels <= kMostPointers / taps;
}

size_t CountFrom(const Shape& shape, size_t first) {
  size_t count = 1;
  for (size_t i = first; i < shape.size(); ++i) count *= static_cast<size_t>(shape[i]);
  return count;
}

}  // namespace ns_qim::runtime::xnnpack
