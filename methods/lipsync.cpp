#include "methods/lipsync.h"

#include <algorithm>

namespace ns_qim {
namespace {

constexpr ErrorCode kNotBound = Code(0xFFDFFFBF);
constexpr ErrorCode kTooManyItems = Code(0xFFC8FFBA);
constexpr ErrorCode kWrongStateSize = Code(0xFFB7FFBD);

}  // namespace

ErrorCode Lipsync::Init(MethodFlags methodFlags) {
  return LoadModel(methodFlags, LIP_SYNC_MODEL, /*sync=*/true);
}

ErrorCode Lipsync::ReadState(const char* name, std::vector<float>& next) const {
  if (const ErrorCode result = netWrapper->GetOutputFloats(name, next)) return result;
  return next.size() == stateSize ? kSuccess : kWrongStateSize;
}

ErrorCode Lipsync::Run() {
  if (!viseme.data || !bs.data) return kNotBound;
  netWrapper->SetInputTensor("h", hTensor);
  netWrapper->SetInputTensor("c", cTensor);
  netWrapper->SetInputTensor("viseme", viseme);
  if (const ErrorCode result = netWrapper->Run()) return result;
  if (const ErrorCode result = netWrapper->CheckOutputFits("bs", bs)) return result;
  if (const ErrorCode result = ReadState("h_out", hNext)) return result;
  if (const ErrorCode result = ReadState("c_out", cNext)) return result;

  std::ranges::copy(hNext, hState.begin());
  std::ranges::copy(cNext, cState.begin());
  return netWrapper->CopyOutputTensor("bs", &bs);
}

ErrorCode Lipsync::SetData(const DataItem* items, int32_t count) {
  return BindItems(items, count, {&viseme, &bs}, kTooManyItems);
}

}  // namespace ns_qim
