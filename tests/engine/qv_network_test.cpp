/*
 * Checks how QVNetwork turns a blob of weights into parameters and how it treats layers it has no
 * code for. Load makes a graph that needs three parameters, one for its first layer and two for
 * its second, and runs a minimal backend over the blob. It returns the loaded store, or nothing
 * when the weights are refused, so the tests can compare both outcomes with one value.
 */
#include "engine/qv_network.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "engine/engine_refusal.h"
#include "graph/net_descriptor.h"

namespace ns_qim::test {
namespace {

// A backend whose only kind of layer, the sum, has as many parameters as its shape says.
class SumsOnly : public QVNetwork {
 public:
  SumsOnly(NetDescriptor& graph, const TensorDesc& weights)
      : QVNetwork({.name = "", .version = "", .graph = &graph, .weights = weights}) {}

  // Build has to come first, as it makes the parameters that LoadWeights fills. A refusal leaves
  // as an exception, so the return value is reached on success only.
  ErrorCode Init() override {
    Build();
    LoadWeights();
    return kSuccess;
  }
  ErrorCode Run(const TensorMap&) override { return kSuccess; }

  using QVNetwork::params;

 private:
  // Constructs a vector of that many zeros, which is how an unloaded store can be recognized.
  void AddSum(const Layer* layer) override { params.emplace_back(layer->inShape[0]); }
};

// What a graph with tensors of one and two values loads; nothing when it refuses the weights.
template <typename Element>
std::optional<ParameterStore> Load(TensorType type, std::vector<Element> blob,
                                   const std::vector<WeightChunk>& chunks = {}) {
  NetDescriptor graph;
  for (const int32_t count : {1, 2}) {
    graph.AddLayer(std::make_unique<SumLayer>("sum", std::vector<std::string>{}, Shape{count}));
  }
  // Chunks need not stand at the layer whose values they hold.
  for (size_t i = 0; i < chunks.size(); ++i) graph.layers[i > 0]->weightChunks.push_back(chunks[i]);

  // Counts elements of the declared type, not of the C++ one: three floats declared as U8 count as
  // 12.
  const auto count = static_cast<uint32_t>(blob.size() * sizeof(Element) / ElementSize(type));
  SumsOnly network(graph, {type, blob.data(), count});
  try {
    network.Init();
  } catch (const EngineRefusal& refusal) {
    EXPECT_EQ(refusal.code(), kOptionRefused);
    // A refused blob must leave the zeros alone, so the sizes have to be checked before the first
    // value is written.
    EXPECT_EQ(network.params, (ParameterStore{{0}, {0, 0}}));
    return std::nullopt;
  }
  return network.params;
}

const ParameterStore kLoaded{{1}, {2, -3}};
// IEEE half-precision bit patterns. The filler is a NaN, which equals nothing, so a filler loaded
// by mistake cannot go unnoticed.
constexpr uint16_t kOne = 0x3C00, kTwo = 0x4000, kMinusThree = 0xC200, kFiller = 0x7E00;

TEST(QVNetwork, LoadsFloatsOnlyFromExactlyEnoughBytes) {
  EXPECT_EQ(Load<float>(TensorType::F32, {1, 2, -3}), kLoaded);
  EXPECT_EQ(Load<float>(TensorType::U8, {1, 2, -3}), kLoaded);
  // Three are needed. Twelve is the number of bytes they take, and would pass if bytes and floats
  // were mixed up.
  for (const size_t floats : {2, 4, 12}) {
    EXPECT_FALSE(Load(TensorType::F32, std::vector<float>(floats))) << floats << " floats";
  }
  for (const size_t bytes : {3, 11, 13, 48}) {
    EXPECT_FALSE(Load(TensorType::U8, std::vector<uint8_t>(bytes))) << bytes << " bytes";
  }
}

// A chunk gives the bytes it takes up in the blob, then how many of them, from its start, are
// values. With {6, 2}, {6, 4} the first value is read at byte 0 and the other two at byte 6.
TEST(QVNetwork, LoadsHalvesByChunks) {
  struct Row {
    const char* name;
    std::vector<uint16_t> blob;
    std::vector<WeightChunk> chunks;
    bool loads;
  };
  const std::vector<uint16_t> tight{kOne, kTwo, kMinusThree};
  const std::vector<uint16_t> spaced{kOne, kFiller, kFiller, kTwo, kMinusThree, kFiller};
  // The rows with values past the end and with a step backwards do add up to three values, so only
  // a check of the positions can refuse them.
  const Row rows[] = {
      {"as many halves as parameters", tight, {{6, 6}}, true},
      {"as many bytes as floats would take", spaced, {{6, 2}, {6, 4}}, true},
      {"odd sizes lose their last byte", spaced, {{7, 3}, {4, 4}}, true},
      {"a chunk of filler only", spaced, {{2, 2}, {4, 0}, {4, 4}}, true},
      {"no chunks", spaced, {}, false},
      {"too few values", tight, {{6, 5}}, false},
      {"too many values", spaced, {{8, 8}}, false},
      {"values past the end", tight, {{4, 2}, {2, 4}}, false},
      {"filler past the end", tight, {{8, 6}}, false},
      {"a step backwards", tight, {{4, 4}, {-2, 0}, {2, 2}}, false},
      {"a negative count", tight, {{0, -2}, {6, 6}}, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Load(TensorType::F16, row.blob, row.chunks),
              row.loads ? std::optional(kLoaded) : std::nullopt)
        << row.name;
  }
}

TEST(QVNetwork, SkipsUnknownKindsButNotUnimplementedOnes) {
  NetDescriptor graph;
  graph.AddLayer(std::make_unique<OutputLayer>("out", "in", Shape{1}));
  graph.AddLayer(std::make_unique<Layer>(LayerType{30}, "unknown"));
  EXPECT_NO_THROW(SumsOnly(graph, {}).Init());

  // The graph just accepted gains one layer, so the refusal can only come from that one.
  graph.AddLayer(std::make_unique<Layer>(LAYER_Reserved14, "reserved"));
  EXPECT_THAT([&] { SumsOnly(graph, {}).Init(); }, testing::Throws<EngineRefusal>(testing::Property(
                                                       &EngineRefusal::code, kLayerRefused)));
}

}  // namespace
}  // namespace ns_qim::test
