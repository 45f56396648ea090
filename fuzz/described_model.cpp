#include "fuzz/described_model.h"

#include <memory>

#include "engine/mkl/mkl_network.h"
#include "fuzz/check.h"
#include "graph/net_descriptor.h"

namespace ns_qim::fuzz {
namespace {

constexpr ErrorCode kWeightsMismatch = Code(0xFC24FF00);

ErrorCode InitAndRun(const CpuModelInfo& record) {
  MKLNetwork network(record);
  const ErrorCode initialised = network.Init();
  if (Failed(initialised)) return initialised;

  std::vector<std::vector<float>> buffers;
  TensorMap inputs;
  for (const auto& [name, input] : network.inputs) {
    inputs[name] = {TensorType::F32, buffers.emplace_back(input.count).data(), input.count};
  }
  Check(network.Run(inputs) == kSuccess, "a network that is ready runs");

  // Reading the outputs shows the sanitizer whether they are as long as they claim to be.
  for (const auto& [name, output] : network.outputs) {
    const auto* values = static_cast<const float*>(output.data);
    buffers.emplace_back(values, values + output.count);
  }
  return kSuccess;
}

}  // namespace

const std::vector<uint8_t>& WeightsBlob() {
  static const std::vector<uint8_t> blob(16384, 0x2C);
  return blob;
}

void RunLoadedModel(ErrorCode loaded, CpuModelInfo record) {
  if (Failed(loaded)) {
    Check(KindOf(loaded) == ErrorKind::BAD_DESCRIPTION, "a refusal blames the description");
    Check(!record.weights.data, "a refused model has no weights");
    return;
  }
  // A mutated graph seldom takes exactly the weights at hand. Given none it runs on zeros, as it
  // would from a file whose author had counted them.
  if (InitAndRun(record) == kWeightsMismatch) {
    record.weights.data = nullptr;
    InitAndRun(record);
  }
}

}  // namespace ns_qim::fuzz
