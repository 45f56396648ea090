// The peak of resident memory while a model with large weights loads from its file: the weights
// once, and a converted copy for the step that reads them, but never the file's bytes or a parsed
// copy of them beside those.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/compiled_model.h"
#include "tests/runtime/graph_builder.h"
#include "tests/support/sandbox.h"

namespace ns_qim::test {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// /proc/self/status in bytes; -1 where the system does not give it.
int64_t StatusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key))) * 1024;
  }
  return -1;
}

onnx::AttributeProto TransposedB() {
  onnx::AttributeProto attribute;
  attribute.set_name("transB");
  attribute.set_type(onnx::AttributeProto::INT);
  attribute.set_i(1);
  return attribute;
}

// y = x W', where W is 4096 x 4096 floats, 64 MiB, held as raw data, as exporters write a linear
// layer.
GraphBuilder Projection() {
  constexpr int kWidth = 4096;
  GraphBuilder graph;
  graph.Input("x", {1, kWidth});
  graph.Constant("w", {kWidth, kWidth}, {});
  std::string raw(size_t{kWidth} * kWidth * sizeof(float), '\0');
  for (size_t i = 0; i < raw.size() / sizeof(float); ++i) {
    const float value = static_cast<float>(i % 7) / 8;
    std::memcpy(raw.data() + i * sizeof(float), &value, sizeof value);
  }
  graph.model.mutable_graph()->mutable_initializer(0)->set_raw_data(std::move(raw));
  graph.Node("Gemm", {"x", "w"}, {"y"}).add_attribute()->CopyFrom(TransposedB());
  graph.Output("y", {1, kWidth});
  return graph;
}

TEST(LoadMemory, PeaksAtTheWeightsAndOneConvertedCopy) {
  const Sandbox sandbox;
  const std::filesystem::path folder = sandbox.Root() / "model";
  {
    const GraphBuilder graph = Projection();
    WriteBytes(folder / "model.espresso.net", graph.Onnx());
    WriteBytes(folder / "model.espresso.shape", graph.Features());
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory would hide the load's";
#endif
  malloc_trim(0);  // Gives back what building the graph took, so that the peak is the load's.
  std::ofstream("/proc/self/clear_refs") << "5";
  const int64_t before = StatusBytes("VmRSS:");
  const LoadedModel loaded = LoadCompiledModel(folder.string(), std::nullopt);
  const int64_t peak = StatusBytes("VmHWM:");
  ASSERT_TRUE(loaded.model) << loaded.errorText;
  if (before < 0 || peak < 0) GTEST_SKIP() << "the system gives no peak of resident memory";
  // 128 MiB for the weights and their converted copy; a file or a parse held beside them would
  // take 64 MiB more each.
  EXPECT_LT(peak - before, 160 * kMiB) << "peak " << (peak - before) / kMiB << " MiB";
}

}  // namespace
}  // namespace ns_qim::test
