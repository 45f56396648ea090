#include "methods/frame_method.h"

#include <algorithm>

namespace ns_qim {

FrameMethod::FrameMethod(const FrameMethodRow& row)
    : row(row),
      records(row.outputs.size()),
      required{std::ranges::find(row.outputs, 1, &FrameOutput::position)->name, &records[0]} {
  positions.emplace_back(&frame);
  for (TensorDesc& record : records) positions.emplace_back(&record);
  for (const auto& [name, position] : row.outputs) {
    outputs.push_back({name, &records[position - 1]});
  }
}

ErrorCode FrameMethod::Init(MethodFlags methodFlags) {
  flags = methodFlags;
  netWrapper = zoo->CreateNetWrapper(flags, row.model);
  if (!netWrapper) return row.noHolder;
  // Set before the load starts, which therefore never meets them half written.
  if (const auto& values = row.normalisation) netWrapper->SetMeanStd(values->mean, values->std);
  return LoadNetWrapper(row.loading == Loading::INLINE);
}

ErrorCode FrameMethod::Run() {
  if (!frame || !required.bound->data) return row.notBound;
  if (!netWrapper) return row.noHolder;
  if (!row.zerosWhileLoading) return RunNetwork();

  // Asked in this order, a load that ends between the two questions is not taken for a failure.
  const bool loading = netWrapper->IsLoading();
  if (netWrapper->IsReady()) return RunNetwork();
  for (const NamedOutput& output : outputs) ZeroTensor(output.bound);
  return loading ? kSuccess : kLoadFailed;
}

ErrorCode FrameMethod::RunNetwork() const {
  netWrapper->SetInputImage(row.input, frame);
  if (const ErrorCode result = netWrapper->Run()) return result;
  if (const ErrorCode result = netWrapper->CheckOutputFits(required.name, *required.bound)) {
    return result;
  }
  for (const auto& [name, bound] : outputs) {
    if (const ErrorCode result = netWrapper->CopyOutputTensor(name, bound)) return result;
  }
  return kSuccess;
}

ErrorCode FrameMethod::SetData(const DataItem* items, int32_t count) {
  return BindItems(items, count, positions, row.tooManyItems);
}

}  // namespace ns_qim
