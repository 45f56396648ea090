/*
 * Supplies models whose right answer is known in advance and drives a method over fixed buffers to
 * check for it. InstallSmallModels has to come before the method is created, since the load looks
 * for the files. Run then binds, runs and judges the output: an error code is passed on, and a
 * method still loading is told apart from a wrong answer. RunWhenLoaded repeats that until the
 * load is over.
 */
#include "tests/api/small_method.h"

#include <thread>

#if defined(__x86_64__)
#include "tests/graph/loaders/descriptions.h"
#endif

namespace ns_qim::test {
namespace {

bool IsPortrait(MethodId id) { return id == QIM_METHOD_BackgroundReplacement; }

#if defined(__x86_64__)
// Each output is a 1 x 1 convolution of the input, with no weight but a bias of 1.
Bytes Ones(ModelFileType type, const char* input, const Shape& shape,
           std::initializer_list<std::tuple<const char*, int32_t, int32_t>> channelsAndStrides) {
  ReferenceNet net;
  const auto frame = net.Input(input, shape);
  std::vector<float> weights;
  for (const auto& [name, channels, stride] : channelsAndStrides) {
    net.Output(name, net.Conv(frame, channels,
                              {.kernel = {1, 1}, .strides = {stride, stride}, .hasBias = true}));
    // The weights lie in the order of the outputs, each with its kernel first and then its bias.
    // For 64 channels over a 3-channel input that is 192 zeros and 64 ones, so each output value
    // is 1 whatever the frame holds.
    weights.insert(weights.end(), channels * shape[1], 0.0f);
    weights.insert(weights.end(), channels, 1.0f);
  }
  return (type == ModelFileType::IR_XML ? DescribeAsIr(net, weights, TensorType::F32)
                                        : DescribeAsYaml(net, weights, TensorType::F32))
      .Container();
}
#endif

}  // namespace

std::vector<MethodFlags> Backends() {
#if defined(__x86_64__)
  // The order matters: interface_test.cpp lists its expected results with COREML first.
  return {BackendFlag::COREML, BackendFlag::MKLDNN};
#else
  return {BackendFlag::COREML};
#endif
}

void InstallSmallModels(const Sandbox& sandbox, MethodFlags backend) {
  if (backend == BackendFlag::COREML) {
    sandbox.InstallCompiledModel("bgr_mac", "101.20240610", Fixture("bgr_mac"));
    sandbox.InstallCompiledModel("afn_mac", "102.20240610", Fixture("afn_mac"));
    sandbox.InstallCompiledModel("gesture_cls", "", Fixture("gesture_cls"));
    return;
  }
#if defined(__x86_64__)
  using enum ModelFileType;
  const Shape frame{1, 3, 144, 256};
  sandbox.InstallResource("101.20240610.bin", Ones(IR_XML, "input", frame,
                                                   {{"output", 64, 8}, {"human_prob", 1, 256}}));
  sandbox.InstallResource("102.20240610.bin", Ones(IR_XML, "input1", frame, {{"output", 64, 8}}));
  sandbox.InstallResource("134.20250101.bin",
                          Ones(GRAPH_YAML, "input", {1, 3, 2, 2}, {{"output", 2, 2}}));
#endif
}

SmallMethod::SmallMethod(qimInterface* library, MethodId id, MethodFlags backend)
    : library(library),
      id(id),
      backend(backend),
      image(IsPortrait(id) ? 256 : 2, IsPortrait(id) ? 144 : 2) {}

ErrorCode SmallMethod::Run() {
  // Clears what an earlier run left, so that a 255 found below was written by this one.
  mask.values.back() = 0;
  const DataItem items[] = {{0, &image.frame}, {0, IsPortrait(id) ? &mask.desc : &scores.desc}};
  if (const ErrorCode result = library->SetMethodIO(id, items, 2)) return result;
  if (const ErrorCode result = library->RunMethod(id)) return result;
  if (!IsPortrait(id) && scores.All(0)) return kStillLoading;

  // Positive, unlike the library's error codes, so the allocation sweep can accept a failure and
  // still catch a wrong answer.
  constexpr ErrorCode kWrongAnswer = 1;
  return mask.values.back() == 255 || scores.All(1) ? kSuccess : kWrongAnswer;
}

// Has no time limit: any code other than kStillLoading ends the loop, an error included.
ErrorCode SmallMethod::RunWhenLoaded() {
  ErrorCode result;
  while ((result = Run()) == kStillLoading) std::this_thread::yield();
  return result;
}

}  // namespace ns_qim::test
