/*
 * Feeds one network from a fixed list of named slots and hands its results back through the same
 * list. SetData stores the host's record pointers, and Run reads the inputs through them, runs the
 * network and then has the output records filled. The records must therefore stay alive from
 * SetData through Run.
 */
#include "methods/qim_method_simple.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kWrongItemCount = Code(0xFEB7FFBD);
constexpr ErrorCode kNotBound = Code(0xDEFFFFBF);

}  // namespace

ErrorCode qimMethodSimple::Init(MethodFlags methodFlags) {
  return LoadModel(methodFlags, modelId, syncInit);
}

ErrorCode qimMethodSimple::SetData(const DataItem* items, int32_t count) {
  if (count != std::ssize(ioSlots)) return kWrongItemCount;
  for (int32_t i = 0; i < count; ++i) {
    // On a failure the slots before this one already hold the new pointers, and the rest keep
    // their old ones.
    if (const ErrorCode result = BindTensorRef(items + i, nullptr)) return result;
    ioSlots[i].record = static_cast<TensorDesc*>(items[i].ptr);
  }
  return kSuccess;
}

ErrorCode qimMethodSimple::Run() {
  if (!netWrapper) return kNotBound;
  for (const auto& [role, name, record] : ioSlots) {
    if (!record) return kNotBound;
    if (role == Role::IMAGE_INPUT) {
      netWrapper->SetInputImage(name, static_cast<VideoFrame*>(record->data));
    } else if (role == Role::TENSOR_INPUT) {
      netWrapper->SetInputTensor(name, *record);
    }
  }
  if (const ErrorCode result = netWrapper->Run()) return result;
  for (const auto& [role, name, record] : ioSlots) {
    if (role != Role::OUTPUT) continue;
    if (const ErrorCode result = netWrapper->GetOutputTensor(name, record)) return result;
  }
  return kSuccess;
}

}  // namespace ns_qim
