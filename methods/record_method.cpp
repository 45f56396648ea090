/*
 * Drives one network from a constant table row that names its model and its slots. SetData keeps
 * the host's record pointers in records, which runs parallel to row.slots, so one index serves for
 * both. Run sets the inputs, runs the network and then has the output records filled, which needs
 * Init and a full SetData first.
 */
#include "methods/record_method.h"

#include <string>

namespace ns_qim {
namespace {

constexpr ErrorCode kWrongItemCount = Code(0xFEB7FFBD);
constexpr ErrorCode kNotBound = Code(0xDEFFFFBF);

}  // namespace

ErrorCode RecordMethod::Init(MethodFlags methodFlags) {
  return LoadModel(methodFlags, row.model, /*sync=*/false);
}

ErrorCode RecordMethod::SetData(const DataItem* items, int32_t count) {
  bindingProblem.clear();
  if (count != std::ssize(records)) {
    bindingProblem = "the method takes exactly " + std::to_string(records.size()) +
                     " items, and was given " + std::to_string(count);
    return kWrongItemCount;
  }
  for (int32_t i = 0; i < count; ++i) {
    // With a null array this fails at position 0, so items[i] below is not reached.
    if (const ErrorCode result = BindTensorRef(items + i, nullptr)) {
      bindingProblem = "position " + std::to_string(i) + " takes a tensor record: " +
                       (items ? "its pointer is null" : "the array is null");
      return result;
    }
    records[i] = static_cast<TensorDesc*>(items[i].ptr);
  }
  return kSuccess;
}

ErrorCode RecordMethod::Run() {
  if (!netWrapper) return kNotBound;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& [role, name] = row.slots[i];
    // Guards a Run without a complete SetData; earlier inputs may have been set by then, but the
    // network has not run.
    if (!records[i]) return kNotBound;
    if (role == SlotRole::IMAGE_INPUT) {
      netWrapper->SetInputImage(name, static_cast<VideoFrame*>(records[i]->data));
    } else if (role == SlotRole::TENSOR_INPUT) {
      netWrapper->SetInputTensor(name, *records[i]);
    }
  }
  if (const ErrorCode result = netWrapper->Run()) return result;
  // A second pass, because results can be fetched only once the network has run.
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& [role, name] = row.slots[i];
    if (role != SlotRole::OUTPUT) continue;
    if (const ErrorCode result = netWrapper->GetOutputTensor(name, records[i])) return result;
  }
  return kSuccess;
}

}  // namespace ns_qim
