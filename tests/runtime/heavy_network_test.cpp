// A network of the operators that primitive libraries claim, run as a host runs it: whichever
// library takes its nodes, a run allocates nothing and no thread is started.
#include <gmock/gmock.h>

#include <cmath>
#include <filesystem>
#include <iterator>

#include "runtime/runtime_model.h"
#include "tests/runtime/graph_builder.h"
#include "tests/support/counted_new.h"

namespace ns_qim::test {
namespace {

// Values that differ from each other and stay small.
std::vector<float> Weights(size_t count) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = std::sin(static_cast<float>(i) * 0.7F) * 0.5F;
  return values;
}

void SetString(onnx::NodeProto& node, const std::string& name, const std::string& value) {
  onnx::AttributeProto& attribute = *node.add_attribute();
  attribute.set_name(name);
  attribute.set_type(onnx::AttributeProto::STRING);
  attribute.set_s(value);
}

// x [1, 3, 8, 8] -> Conv 3x3 -> Relu -> MaxPool 2x2 -> Resize x2 -> ConvTranspose 2x2 stride 2
// -> Sigmoid -> times a constant per channel -> AveragePool 2x2 -> GlobalAveragePool -> Flatten
// -> Gemm -> y [1, 5]
GraphBuilder HeavyNetwork() {
  GraphBuilder graph;
  graph.Input("x", {1, 3, 8, 8});
  graph.Constant("conv_w", {4, 3, 3, 3}, Weights(108));
  graph.Constant("conv_b", {4}, Weights(4));
  SetInts(graph.Node("Conv", {"x", "conv_w", "conv_b"}, {"conv"}), "pads", {1, 1, 1, 1});
  graph.Node("Relu", {"conv"}, {"relu"});
  onnx::NodeProto& pool = graph.Node("MaxPool", {"relu"}, {"pool"});
  SetInts(pool, "kernel_shape", {2, 2});
  SetInts(pool, "strides", {2, 2});
  graph.Constant("scales", {4}, {1, 1, 2, 2});
  SetString(graph.Node("Resize", {"pool", "", "scales"}, {"resized"}), "mode", "linear");
  graph.Constant("up_w", {4, 2, 2, 2}, Weights(32));
  onnx::NodeProto& up = graph.Node("ConvTranspose", {"resized", "up_w"}, {"up"});
  SetInts(up, "strides", {2, 2});
  graph.Node("Sigmoid", {"up"}, {"gate"});
  graph.Constant("scale", {1, 2, 1, 1}, {0.5F, 2});
  graph.Node("Mul", {"gate", "scale"}, {"scaled"});
  onnx::NodeProto& average = graph.Node("AveragePool", {"scaled"}, {"average"});
  SetInts(average, "kernel_shape", {2, 2});
  SetInts(average, "strides", {2, 2});
  graph.Node("GlobalAveragePool", {"average"}, {"global"});
  graph.Node("Flatten", {"global"}, {"flat"});
  graph.Constant("fc_w", {2, 5}, Weights(10));
  graph.Node("Gemm", {"flat", "fc_w"}, {"y"});
  graph.Output("y", {1, 5});
  return graph;
}

ptrdiff_t ThreadCount() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {});
}

TEST(HeavyNetwork, RunsWithoutAllocatingOrStartingAThread) {
  const ptrdiff_t threads = ThreadCount();
  const GraphBuilder graph = HeavyNetwork();
  const LoadedModel loaded = LoadRuntimeModel(graph.Onnx(), graph.Features());
  ASSERT_TRUE(loaded.model) << loaded.errorText;
  const std::vector<float> pixels = Weights(3 * 8 * 8);
  const Feature input{"x", MultiArray(pixels)};
  for (int run = 0; run < 3; ++run) {
    const int64_t before = Allocations();
    ASSERT_TRUE(loaded.model->ProvideFeatures({&input, 1}));
    ASSERT_TRUE(loaded.model->Predict());
    EXPECT_EQ(Allocations() - before, 0) << "run " << run;
  }
  EXPECT_EQ(ThreadCount(), threads);
}

}  // namespace
}  // namespace ns_qim::test
