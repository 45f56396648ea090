#include "methods/frame_method.h"

#include <algorithm>
#include <utility>

#include "base/code_texts.h"
#include "base/log.h"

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
  holderMade.store(true, std::memory_order_release);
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

ErrorCode FrameMethod::RunNetwork() {
  netWrapper->SetInputImage(row.input, frame);
  if (const ErrorCode result = netWrapper->Run()) return result;
  if (const ErrorCode result = netWrapper->CheckOutputFits(required.name, *required.bound)) {
    // Once for each binding: a host that goes on running would repeat it every frame.
    TensorDesc output{};
    if (!std::exchange(reportedMisfit, true) &&
        netWrapper->GetOutputTensor(required.name, &output) == kSuccess) {
      LogMessage(
          "Method=%d(%s)&RunMethod=ERROR;%s;output '%s' has %u values of type %u, "
          "and the record at position 1 holds %u of type %u",
          row.methodId, MethodIdName(row.methodId), CodeWithText(result).c_str(), required.name,
          output.count, static_cast<uint32_t>(output.type), required.bound->count,
          static_cast<uint32_t>(required.bound->type));
    }
    return result;
  }
  for (const auto& [name, bound] : outputs) {
    if (const ErrorCode result = netWrapper->CopyOutputTensor(name, bound)) return result;
  }
  return kSuccess;
}

ErrorCode FrameMethod::SetData(const DataItem* items, int32_t count) {
  const ErrorCode result = BindItems(items, count, positions, row.tooManyItems);
  reportedMisfit = false;
  WarnOfMisfits();
  return result;
}

// The run would refuse the required output and skip any other; saying so now spares the host
// the wait for the load, during which runs answer with zeros.
void FrameMethod::WarnOfMisfits() const {
  if (!holderMade.load(std::memory_order_acquire) || !netWrapper) return;
  for (const auto& [name, position] : row.outputs) {
    const TensorDesc& record = records[position - 1];
    const auto described = netWrapper->DescribedCount(name);
    if (!record.data || !described || *described == record.count) continue;
    LogMessage(
        "Method=%d(%s)&SetMethodIO=WARNING;position %d: output '%s' has %u values, "
        "and the record holds %u",
        row.methodId, MethodIdName(row.methodId), position, name, *described, record.count);
  }
}

}  // namespace ns_qim
