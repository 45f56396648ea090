/*
 * Gives derived methods the shared work of loading a network and of turning the host's item array
 * into typed pointers. Loading runs from LoadModel through LoadNetWrapper to InitNetWrapper, on
 * the caller's thread or on loaderThread, and ends in OnModelsLoaded. Binding runs from BindItems
 * through BindItem to the check for that kind of item, and a failure there leaves both a code and
 * a text in bindingProblem. The load captures this, so the thread is joined before the object goes
 * away.
 */
#include "methods/qim_method.h"

#include <cstdint>
#include <string>

namespace ns_qim {
namespace {

constexpr ErrorCode kNoHolderToLoad = Code(0xFF05FFBF);
constexpr ErrorCode kFrameItemIsNull = Code(0xFEFBFFBF);
constexpr ErrorCode kFrameHasNoPlane = Code(0xFEF3FFBF);
constexpr ErrorCode kTensorItemIsNull = Code(0xFEE5FFBF);
constexpr ErrorCode kTensorHasNoData = Code(0xFEDDFFBF);
constexpr ErrorCode kReferenceItemIsNull = Code(0xFECFFFBF);

const char* KindName(const qimMethod::Binding& position) {
  if (std::holds_alternative<VideoFrame**>(position)) return "a frame";
  if (std::holds_alternative<TensorDesc*>(position)) return "a tensor record";
  if (std::holds_alternative<TensorDesc**>(position)) return "a tensor record";
  return "a value";
}

// What is wrong with the item at a position of that kind. A tensor record begins with a small type
// number, where a frame begins with a plane's address: that tells a frame in a record's place.
std::string WhatItHolds(const DataItem& item, const qimMethod::Binding& position) {
  if (!item.ptr) return "its pointer is null";
  // BindFrame fails on a null pointer or on a null first plane, and the line above has ruled out
  // the first.
  if (std::holds_alternative<VideoFrame**>(position)) return "its planes[0] is null";
  const auto* tensor = static_cast<const TensorDesc*>(item.ptr);
  const auto type = static_cast<uint32_t>(tensor->type);
  if (type > static_cast<uint32_t>(TensorType::PIXEL_BUFFER)) {
    return "it holds a frame, or no tensor record: its type " + std::to_string(type) + " is none";
  }
  return "its data is null";
}

}  // namespace

// Destroying a std::thread that is still joinable ends the program, so the join is repeated here
// for an owner that did not call Release.
qimMethod::~qimMethod() { JoinLoader(); }

ErrorCode qimMethod::Release() {
  JoinLoader();
  return kSuccess;
}

void qimMethod::JoinLoader() {
  if (loaderThread.joinable()) loaderThread.join();
}

ErrorCode qimMethod::LoadModel(MethodFlags methodFlags, ModelId modelId, bool sync) {
  flags = methodFlags;
  netWrapper = zoo->CreateNetWrapper(flags, modelId);
  // Tested before a thread is started, so the caller gets this code even when the load itself is
  // asynchronous.
  if (!netWrapper) return kNoHolderMade;
  return LoadNetWrapper(sync);
}

ErrorCode qimMethod::LoadNetWrapper(bool sync) {
  // Inline, the caller gets the load's own result; on the load thread, kSuccess says only that the
  // load was started.
  return sync ? InitNetWrapper() : StartLoad([this] { return InitNetWrapper(); });
}

ErrorCode qimMethod::InitNetWrapper() {
  if (!netWrapper) return kNoHolderToLoad;
  if (const ErrorCode result = netWrapper->Init()) return result;
  return OnModelsLoaded();
}

ErrorCode qimMethod::BindFrame(const DataItem* item, VideoFrame** out) {
  if (!item || !item->ptr) return kFrameItemIsNull;
  auto* frame = static_cast<VideoFrame*>(item->ptr);
  if (!frame->planes[0]) return kFrameHasNoPlane;
  if (out) *out = frame;
  return kSuccess;
}

ErrorCode qimMethod::BindTensor(const DataItem* item, TensorDesc* out) {
  if (!item || !item->ptr) return kTensorItemIsNull;
  const auto* tensor = static_cast<const TensorDesc*>(item->ptr);
  if (!tensor->data) return kTensorHasNoData;
  // Copies the record but not the elements: the data pointer is shared with the host, while later
  // changes to the host's record go unnoticed.
  if (out) *out = *tensor;
  return kSuccess;
}

ErrorCode qimMethod::BindTensorRef(const DataItem* item, void** out) {
  // The record's data is not looked at, so an output record may arrive with null data and be
  // filled by the run.
  if (!item || !item->ptr) return kReferenceItemIsNull;
  if (out) *out = item->ptr;
  return kSuccess;
}

ErrorCode qimMethod::BindItem(const DataItem* item, const Binding& position) {
  if (const auto* frame = std::get_if<VideoFrame**>(&position)) return BindFrame(item, *frame);
  if (const auto* copy = std::get_if<TensorDesc*>(&position)) return BindTensor(item, *copy);
  if (const auto* reference = std::get_if<TensorDesc**>(&position)) {
    // Only the check is wanted here, as a TensorDesc** does not convert to the void** that
    // BindTensorRef stores through.
    if (const ErrorCode result = BindTensorRef(item, nullptr)) return result;
    **reference = static_cast<TensorDesc*>(item->ptr);
  } else if (const auto* value = std::get_if<float**>(&position)) {
    **value = static_cast<float*>(item->ptr);
  } else if (const auto* flag = std::get_if<uint32_t**>(&position)) {
    **flag = static_cast<uint32_t*>(item->ptr);
  }
  return kSuccess;
}

// Fewer items than positions is a success that leaves the later fields as they were. With two
// positions and three items, the first two are bound before the third returns tooManyItems, so a
// failure does not undo earlier bindings.
ErrorCode qimMethod::BindItems(const DataItem* items, int32_t count,
                               std::span<const Binding> positions, ErrorCode tooManyItems) {
  bindingProblem.clear();
  // Every method checks its first position, so a null array gets no further than that.
  for (int32_t i = 0; i < count; ++i) {
    if (i == std::ssize(positions)) {
      bindingProblem = "the method takes at most " + std::to_string(positions.size()) +
                       " items, and was given " + std::to_string(count);
      return tooManyItems;
    }
    if (const ErrorCode result = BindItem(items ? items + i : nullptr, positions[i])) {
      bindingProblem = "position " + std::to_string(i) + " takes " + KindName(positions[i]) +
                       (items ? ": " + WhatItHolds(items[i], positions[i]) : ": the array is null");
      return result;
    }
  }
  return kSuccess;
}

}  // namespace ns_qim
