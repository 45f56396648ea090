// Trained weights fit one graph only, so these tests pin what a weights file relies on. Comparing
// the engine with the evaluator cannot: both would follow a changed graph.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "graph/descriptors/hand_detection_net_descriptor.h"
#include "graph/descriptors/hand_landmark_net_descriptor.h"
#include "graph/descriptors/landmark_net_descriptor.h"
#include "graph/descriptors/lipsync_net_descriptor.h"
#include "tests/support/seeded_weights.h"

namespace ns_qim::test {
namespace {

using testing::ElementsAre;
using testing::FieldsAre;
using testing::IsSupersetOf;
using testing::Pair;

// Layers go by their numbers here: "7" is "Layer#7".
std::string Short(const std::string& name) { return name.substr(name.find('#') + 1); }

// Puts no space before the first word, so the result can be compared with a literal.
void AppendWord(std::string& text, const std::string& word) {
  text += text.empty() ? word : " " + word;
}

// The index of each layer's first weight, and under "end" their total.
std::map<std::string, size_t> Offsets(const NetDescriptor& graph) {
  // A layer's offset is the sum of the parameters before it. A layer without any therefore shares
  // its offset with the next one, and a change in a layer's size moves the offsets of those behind
  // it.
  std::map<std::string, size_t> offsets;
  size_t next = 0;
  for (const auto& layer : graph.layers) {
    offsets[Short(layer->name)] = next;
    next += ParameterCount(*layer);
  }
  offsets["end"] = next;
  return offsets;
}

// "layer<input,input+addend" for each layer that does more than read the one before it.
std::string Branches(const NetDescriptor& graph) {
  std::string text;
  // The first layer is expected to read the graph's input. A name without '#' passes through Short
  // whole, because npos + 1 is 0.
  std::string previous = graph.inputs.at(0)->name;
  for (const auto& layer : graph.layers) {
    std::string reads = Short(layer->input);
    for (const std::string& input : layer->inputs)
      reads += (reads.empty() ? "" : ",") + Short(input);
    // A fused addend is kept in the convolution's parameters and not among its inputs, so it has
    // to be fetched separately. "7<6+4" says that layer 7 reads 6 and adds 4.
    const auto* conv = dynamic_cast<const Conv2dLayer*>(layer.get());
    if (conv && conv->fusedSum) reads += "+" + Short(conv->sumInput);
    // Plain chains are left out, which keeps the expected strings down to the places where the
    // wiring departs from the list's order.
    if (reads != previous) AppendWord(text, Short(layer->name) + "<" + reads);
    previous = Short(layer->name);
  }
  return text;
}

// Names the matching convolutions in the order of the graph.
template <typename Predicate>
std::string Convolutions(const NetDescriptor& graph, Predicate matches) {
  std::string text;
  for (const auto& layer : graph.layers) {
    const auto* conv = dynamic_cast<const Conv2dLayer*>(layer.get());
    if (conv && matches(*conv)) AppendWord(text, Short(layer->name));
  }
  return text;
}

// Lists convolutions with no fused activation along with those that fuse another one. An expected
// string thus also says that the convolutions it leaves out fuse exactly this activation.
std::string ConvolutionsWithout(const NetDescriptor& graph, ActivationType activation) {
  return Convolutions(graph, [&](const Conv2dLayer& conv) {
    return !conv.fusedActivation || conv.activationType != activation;
  });
}

// Turns the output into a tuple so that a mismatch shows which field differs. Used inside
// ElementsAre, it also pins the order of the outputs, which is the order in which a host binds its
// buffers.
auto Output(const char* name, const char* layer, const Shape& shape, TensorLayout layout) {
  return testing::ResultOf(
      [](const auto& output) {
        return std::tuple(output->name, Short(output->input), output->outShape, output->layout);
      },
      FieldsAre(name, layer, shape, layout));
}

TEST(BuiltInGraphs, FaceLandmarksFitTheirWeightsFile) {
  const LandmarkNetDescriptor graph;
  // A few offsets are enough: two faults would have to cancel out between neighbouring entries to
  // stay hidden. "end" is the number of floats that the file must hold.
  EXPECT_THAT(Offsets(graph),
              IsSupersetOf({Pair("2", 2768), Pair("11", 7472), Pair("17", 20896),
                            Pair("24", 226688), Pair("26", 458978), Pair("27", 466808),
                            Pair("33", 739091), Pair("41", 742843), Pair("end", 765899)}));
  EXPECT_EQ(Branches(graph),
            "7<6+4 13<12+10 19<16 22<19 23<18,21,22 25<23 26<23 27<16 30<27 31<18,29,30 33<16 "
            "35<16 38<35 40<34,37,39 42<25 43<41");
  EXPECT_EQ(ConvolutionsWithout(graph, ACTIVATION_ReLU6), "4 7 10 13 16 17 20 28 33 36");
  // The cast is to a reference, so a layer of another kind at this position throws std::bad_cast
  // and fails the test.
  for (const size_t i : {42, 43}) {
    EXPECT_EQ(dynamic_cast<const ActivationLayer&>(*graph.layers.at(i)).activationType,
              ACTIVATION_Sigmoid);
  }
  EXPECT_THAT(graph.outputs, ElementsAre(Output("landmark", "24", {1, 176}, LAYOUT_NC),
                                         Output("conf", "42", {1, 2}, LAYOUT_NC),
                                         Output("embedding", "32", {1, 51}, LAYOUT_NC),
                                         Output("pose", "26", {1, 6}, LAYOUT_NC),
                                         Output("vis", "43", {1, 88}, LAYOUT_NC)));
}

TEST(BuiltInGraphs, HandDetectionFitsItsWeightsFile) {
  const HandDetectionNetDescriptor graph;
  EXPECT_THAT(
      Offsets(graph),
      IsSupersetOf({Pair("14", 14638), Pair("20", 19878), Pair("24", 22658), Pair("44", 198570),
                    Pair("47", 256298), Pair("55", 295978), Pair("63", 334122), Pair("67", 337327),
                    Pair("83", 343995), Pair("end", 344124)}));
  EXPECT_EQ(Branches(graph),
            "16<13 19<13 23<15,18,22 24<23+13 31<28 34<28 38<30,33,37 39<38+28 "
            "44<24 45<39 46<43 48<47,45 52<51,44 56<55,50 60<59,46 "
            "63<54 65<54 67<65 68<64 69<66 70<67 71<58 73<58 75<73 76<72 77<74 78<75 "
            "79<62 81<62 83<81 84<80 85<82 86<83 87<68,76,84 88<69,77,85 89<70,78,86");
  EXPECT_EQ(ConvolutionsWithout(graph, ACTIVATION_ReLU),
            "15 18 22 30 33 37 64 66 67 72 74 75 80 82 83");
  // Dilation spreads a kernel without adding weights, so neither the offsets nor the wiring would
  // show a change here. Only the first of the dilations is compared.
  const auto dilatedBy = [&](int32_t dilation) {
    return Convolutions(graph, [&](const auto& conv) { return conv.dilations[0] == dilation; });
  };
  EXPECT_EQ(dilatedBy(3), "18 33");
  EXPECT_EQ(dilatedBy(5), "22 37");
  EXPECT_THAT(graph.outputs, ElementsAre(Output("scores", "87", {1, 1, 1260, 1}, LAYOUT_NHWC),
                                         Output("bboxes", "88", {1, 4, 1260, 1}, LAYOUT_NHWC),
                                         Output("objectness", "89", {1, 1, 1260, 1}, LAYOUT_NHWC)));
}

TEST(BuiltInGraphs, HandLandmarksFitTheirWeightsFile) {
  const HandLandmarkNetDescriptor graph;
  EXPECT_THAT(Offsets(graph),
              IsSupersetOf({Pair("2", 5338), Pair("49", 296817), Pair("end", 355564)}));
  // Offsets alone would not notice two blocks of a stage swapping their widths.
  std::vector<uint32_t> widths;
  // Ordinary convolutions have one group and are skipped. The grouped ones are listed in graph
  // order, so two swapped entries fail even where the total stays the same.
  for (const auto& layer : graph.layers) {
    const auto* conv = dynamic_cast<const Conv2dLayer*>(layer.get());
    if (conv && conv->groups > 1) widths.push_back(conv->groups);
  }
  EXPECT_THAT(widths, ElementsAre(57, 60, 59, 57, 54, 56, 149, 174, 183, 187, 191, 180, 115, 64));
  EXPECT_EQ(Branches(graph),
            "7<6+4 10<9+7 13<12+10 16<15+13 22<21+19 25<24+22 28<27+25 31<30+28 34<33+31 37<36+34 "
            "43<40 46<43 48<42,45,47 50<37");
  EXPECT_EQ(ConvolutionsWithout(graph, ACTIVATION_ReLU6),
            "4 7 10 13 16 19 22 25 28 31 34 37 40 41 44 52 53");
  EXPECT_THAT(graph.outputs, ElementsAre(Output("coords", "49", {1, 42}, LAYOUT_NC),
                                         Output("score", "53", {1, 1, 1, 1}, LAYOUT_NCHW)));
}

// Its wiring is checked against the recurrence itself, in lipsync_test.cpp.
TEST(BuiltInGraphs, LipSyncFitsItsWeightsFile) {
  const LipsyncNetDescriptor graph;
  // Layer 2 at offset 0 means that nothing before it has weights. The total of 313,134 floats
  // makes 1,252,536 bytes, the size that the CPU method's test takes as the right one.
  EXPECT_THAT(Offsets(graph),
              IsSupersetOf({Pair("2", 0), Pair("4", 2048), Pair("6", 8320), Pair("10", 33152),
                            Pair("52", 264320), Pair("57", 297344), Pair("62", 309760),
                            Pair("65", 312896), Pair("end", 313134)}));
  EXPECT_THAT(graph.outputs, ElementsAre(Output("bs", "65", {1, 14}, LAYOUT_NC),
                                         Output("h_out", "67", {1, 1, 1, 1, 672}, LAYOUT_LDSNC),
                                         Output("c_out", "68", {1, 1, 1, 1, 672}, LAYOUT_LDSNC)));
}

// Every numerical test rests on this: behind a dead or saturated layer a fault would not show.
void ExpectLively(const char* label, const NetDescriptor& graph) {
  SCOPED_TRACE(label);
  // One evaluator serves both runs. The layers' blobs are read between them, so the limits below
  // apply to the first input.
  PlainEvaluator evaluator(graph, SeededWeights(graph));
  const NamedValues first = evaluator.Run(SeededInputs(graph, 2));
  for (const auto& layer : graph.layers) {
    const std::vector<float>& values = evaluator.Blob(layer->name);
    // Starting from 0.0 makes the sum a double; starting from 0 would cut it down to an integer at
    // each step.
    const double power = std::inner_product(values.begin(), values.end(), values.begin(), 0.0);
    // The root of the mean square: {0.6, 0.8} gives sqrt(1 / 2), about 0.71, which is within the
    // limits. An empty blob gives 0 / 0, a NaN, and fails both comparisons.
    const double rms = std::sqrt(power / static_cast<double>(values.size()));
    EXPECT_GT(rms, 0.05) << layer->name;
    EXPECT_LT(rms, 3) << layer->name;
  }
  // Another input has to move each output by more than a hundred times the tolerance of the engine
  // tests. Otherwise an engine that ignored its input could still pass them.
  for (const auto& [name, values] : evaluator.Run(SeededInputs(graph, 3))) {
    EXPECT_GT(RelativeError(values, first.at(name)), 100 * kEngineTolerance) << name;
  }
}

// Goes over the four built-in graphs. The label tells in a failure which graph it was, as layer
// names repeat between them.
TEST(BuiltInGraphs, SeededWeightsCarryTheInputThroughEveryLayer) {
  ExpectLively("face landmarks", LandmarkNetDescriptor());
  ExpectLively("hand detection", HandDetectionNetDescriptor());
  ExpectLively("hand landmarks", HandLandmarkNetDescriptor());
  ExpectLively("lip sync", LipsyncNetDescriptor());
}

}  // namespace
}  // namespace ns_qim::test
