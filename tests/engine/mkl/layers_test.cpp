// Each kind of layer, and each way in which the engine may run it, against the plain evaluator.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "cpu/cpu_features.h"
#include "tests/engine/mkl/loaded_graph.h"
#include "tests/engine/mkl/test_graph.h"
#include "tests/support/codes.h"

namespace ns_qim::test {
namespace {

// Several runs, with new inputs each: only then do stale buffers and lost state show.
void ExpectAgreement(TestGraph& graph) {
  // The engine and the plain evaluator get the same weights and the same inputs. Both live through
  // all three runs, so that state kept in memories carries over in each and has to match from run
  // to run.
  std::vector<float> weights = SeededWeights(graph);
  PlainEvaluator evaluator(graph, weights);
  MKLNetwork network(ModelOf(graph, weights));
  ASSERT_CODE(network.Init(), kSuccess) << network.errorText;

  for (uint32_t run = 0; run < 3; ++run) {
    NamedValues inputs = SeededInputs(graph, 10 + run);
    ASSERT_CODE(network.Run(TensorsOf(inputs)), kSuccess);
    NamedValues actual = OutputsOf(network);
    const NamedValues expected = evaluator.Run(inputs);
    // Without this a graph with no outputs would pass, as the loop below would compare nothing.
    ASSERT_FALSE(expected.empty());
    for (const auto& [name, values] : expected) {
      EXPECT_LE(RelativeError(actual[name], values), kEngineTolerance) << name << ", run " << run;
    }
  }
}

void ExpectAgreement(std::initializer_list<GraphCase> cases) {
  for (const GraphCase& row : cases) {
    SCOPED_TRACE(row.name);
    TestGraph graph;
    row.build(graph);
    ExpectAgreement(graph);
  }
}

// Runs `body` once for each form of the engine's own loops that this processor can run: with all
// of its features, and with AVX2 masked so that the portable forms run too.
template <typename Body>
void OnEachProcessorForm(Body body) {
  // CpuFeatures is global to the process, so it is put back after the loop; otherwise later tests
  // would run without AVX2. A failed ASSERT inside `body` leaves only the function that holds it,
  // and the restore below still runs.
  const uint32_t features = CpuFeatures;
  for (const uint32_t masked : {0u, kCpuAvx2}) {
    // A mask of 0 is never skipped, so every processor runs the first round; one without AVX2
    // skips the second, which would only repeat it.
    if ((features & masked) != masked) continue;
    SCOPED_TRACE(testing::Message() << "features masked " << masked);
    CpuFeatures = features & ~masked;
    body();
  }
  CpuFeatures = features;
}

// One layer from "x" to "y", on a source in each of the layouts that it may meet.
template <typename Params>
struct WindowCase {
  const char* name;
  Shape in;
  Shape out;
  Params params;
};

template <typename Kind, typename Params>
void ExpectAgreementOnEveryLayout(std::initializer_list<WindowCase<Params>> cases) {
  for (const auto& row : cases) {
    // Planar and interleaved sources are graph inputs in NCHW and NHWC; the blocked one comes from
    // Features, in channel blocks. A kernel that is right for one layout may still read another in
    // the wrong order.
    for (const std::string source : {"planar", "interleaved", "blocked"}) {
      SCOPED_TRACE(row.name + (", " + source));
      TestGraph graph;
      if (source == "blocked") {
        graph.Features("x", row.in);
      } else {
        graph.In("x", row.in, source == "planar" ? LAYOUT_NCHW : LAYOUT_NHWC);
      }
      graph.Add<Kind>("y", "x", row.in, row.out, row.params).Out("y", row.out);
      ExpectAgreement(graph);
    }
  }
}

const Shape kMap{1, 20, 6, 7};  // More than one block of channels, the last of them partly filled.
const Shape kState{1, 1, 2, 1, 8};

// The output shapes are written by hand and must fit the parameters. For unlike axes, the height
// is (9 + 2 - 3) / 2 + 1 = 5 and the width is 12 - 5 + 1 = 8, as two taps dilated by 4 span 5
// columns. With pads and dilations of 8 on 6 rows, the outer taps always lie beyond the map and
// the middle row of taps does all the work.
TEST(MKLLayers, Convolution) {
  // Added to a position or doubled, this would overflow 32 bits. The single result of the row that
  // uses it needs no step, since 5 / kHuge + 1 is 1.
  constexpr int32_t kHuge = std::numeric_limits<int32_t>::max();
  // clang-format off
  ExpectAgreementOnEveryLayout<Conv2dLayer, Conv2dParams>({
      {"unlike axes", {2, 5, 9, 12}, {2, 7, 5, 8},
       {.kernel = {3, 2}, .strides = {2, 1}, .pads = {1, 0}, .dilations = {1, 4}, .hasBias = true}},
      {"an image", {1, 3, 9, 9}, {1, 16, 5, 5}, {.kernel = {3, 3}, .strides = {2, 2}, .pads = {1, 1}}},
      {"four pads, of which two count", kMap, {1, 4, 6, 5}, {.kernel = {3, 3}, .pads = {1, 0, 7, 7}}},
      {"two groups", kMap, {1, 6, 4, 5}, {.kernel = {3, 3}, .groups = 2, .hasBias = true}},
      {"depthwise", kMap, kMap, {.kernel = {3, 3}, .pads = {1, 1}, .groups = 20, .hasBias = true}},
      {"depthwise on an image", {1, 3, 8, 9}, {1, 3, 4, 4},
       {.kernel = {3, 2}, .strides = {2, 2}, .pads = {1, 0}, .groups = 3, .hasBias = true}},
      {"depthwise and widely dilated", {1, 16, 12, 20}, {1, 16, 12, 20},
       {.kernel = {3, 3}, .pads = {5, 5}, .dilations = {5, 5}, .groups = 16}},
      {"rows of taps that meet padding alone", kMap, {1, 4, 6, 7},
       {.kernel = {3, 3}, .pads = {8, 3}, .dilations = {8, 3}, .hasBias = true}},
      {"depthwise on an image, outer taps on padding alone", {1, 3, 8, 9}, {1, 3, 8, 9},
       {.kernel = {3, 3}, .pads = {9, 2}, .dilations = {9, 2}, .groups = 3}},
      {"windows on padding alone", kMap, {1, 4, 10, 9}, {.pads = {2, 1}, .hasBias = true}},
      {"the whole plane", kMap, {1, 9, 1, 1}, {.kernel = {6, 7}}},
      {"steps that are never taken", kMap, {1, 4, 1, 1},
       {.strides = {kHuge, kHuge}, .dilations = {kHuge, kHuge}}},
      {"no groups", kMap, kMap, {.groups = 0}},
      {"ReLU6", kMap, kMap, {.fusedActivation = true, .activationType = ACTIVATION_ReLU6}},
      {"sigmoid", kMap, kMap, {.fusedActivation = true, .activationType = ACTIVATION_Sigmoid}},
      {"fused, but none", kMap, kMap, {.fusedActivation = true}},
      {"named, but not fused", kMap, kMap, {.activationType = ACTIVATION_ReLU}},
      {"tiles over blocks of channels that are partly filled", {1, 21, 13, 14}, {1, 25, 13, 14},
       {.kernel = {3, 3}, .pads = {1, 1}, .hasBias = true, .fusedActivation = true,
        .activationType = ACTIVATION_ReLU6}},
      {"tiles of two images, unpadded", {2, 16, 10, 11}, {2, 16, 8, 9},
       {.kernel = {3, 3}, .fusedActivation = true, .activationType = ACTIVATION_ReLU}},
      {"tiles on a map padded by two", {1, 16, 9, 8}, {1, 24, 11, 10},
       {.kernel = {3, 3}, .pads = {2, 2}, .hasBias = true}},
      {"its own source added, then ReLU", kMap, kMap,
       {.kernel = {3, 3}, .pads = {1, 1}, .fusedActivation = true,
        .activationType = ACTIVATION_ReLU, .fusedSum = true, .sumInput = "x"}},
  });
  // clang-format on
}

// Planar images of a few channels meet a depthwise kernel of the engine's own, once for each form
// that the processor can run.
TEST(MKLLayers, DepthwiseOnImages) {
  // Widths differ in their remainder and their right edge. 45 columns halve to 23 results, two
  // groups of 8 and 7 more, and the last window is centred on column 44, so it reaches into the
  // padding. 36 columns halve to 18 results, and the last window covers columns 33 to 35 and stays
  // on the map.
  OnEachProcessorForm([] {
    // clang-format off
    ExpectAgreementOnEveryLayout<Conv2dLayer, Conv2dParams>({
      {"halved, then ReLU", {1, 3, 11, 14}, {1, 3, 6, 7},
       {.kernel = {3, 3}, .strides = {2, 2}, .pads = {1, 1}, .groups = 3, .hasBias = true,
        .fusedActivation = true, .activationType = ACTIVATION_ReLU}},
      {"two images of a whole block, then ReLU6", {2, 8, 7, 9}, {2, 8, 4, 9},
       {.kernel = {5, 3}, .strides = {2, 1}, .pads = {2, 1}, .groups = 8,
        .fusedActivation = true, .activationType = ACTIVATION_ReLU6}},
      {"halved, a width of odd columns, outer taps on padding alone", {1, 2, 6, 13}, {1, 2, 3, 7},
       {.kernel = {3, 3}, .strides = {2, 2}, .pads = {4, 4}, .dilations = {4, 4}, .groups = 2}},
      {"a stride of three", {1, 4, 7, 11}, {1, 4, 3, 4},
       {.kernel = {3, 3}, .strides = {3, 3}, .pads = {1, 1}, .groups = 4, .hasBias = true}},
      {"halved, rows of several vectors and a remainder, then ReLU", {1, 3, 9, 45}, {1, 3, 5, 23},
       {.kernel = {3, 3}, .strides = {2, 2}, .pads = {1, 1}, .groups = 3, .hasBias = true,
        .fusedActivation = true, .activationType = ACTIVATION_ReLU}},
      {"halved into a block, an even width", {1, 5, 8, 36}, {1, 5, 4, 18},
       {.kernel = {3, 3}, .strides = {2, 2}, .pads = {1, 1}, .groups = 5}},
    });
    // clang-format on
  });
}

// Narrow pointwise convolutions of one source run as one, each result a part of the joint one.
TEST(MKLLayers, JointPointwiseConvolutions) {
  // clang-format off
  ExpectAgreement({
      {"with bias, read by a reshape, a convolution and an output", [](TestGraph& g) {
         // The three results make 13 channels together, and each is read by a different kind of
         // layer, which has to find its own part of the joint result.
         g.Features("x", kMap).Conv("a", "x", kMap, {1, 4, 6, 7}, {.hasBias = true})
             .Conv("b", "x", kMap, {1, 1, 6, 7}, {.hasBias = true})
             .Conv("c", "x", kMap, {1, 8, 6, 7}, {.hasBias = true})
             .Reshape("flat", "a", {1, 4, 6, 7}, {1, 4, 42, 1})
             .Conv("d", "b", {1, 1, 6, 7}, {1, 16, 6, 7}, {.kernel = {3, 3}, .pads = {1, 1}})
             .Out("flat", {1, 4, 42, 1}, LAYOUT_NHWC).Out("c", {1, 8, 6, 7}).Out("d", {1, 16, 6, 7});
       }},
      {"ReLU, and a member that takes the name of the source", [](TestGraph& g) {
         // `a` and the new `x` both read the source, but `b` reads the new `x`, so it cannot join
         // them although all three name the same input.
         const Conv2dParams relu{.fusedActivation = true, .activationType = ACTIVATION_ReLU};
         g.Features("x", {1, 4, 6, 7}).Conv("a", "x", {1, 4, 6, 7}, {1, 3, 6, 7}, relu)
             .Conv("x", "x", {1, 4, 6, 7}, {1, 4, 6, 7}, relu)
             .Conv("b", "x", {1, 4, 6, 7}, {1, 2, 6, 7}, relu)
             .Out("a", {1, 3, 6, 7}).Out("b", {1, 2, 6, 7});
       }},
      {"activations that differ", [](TestGraph& g) {
         // One activation over a joint result would be wrong here: `a` must keep its negative
         // values and `b` must lose them.
         g.Features("x", kMap).Conv("a", "x", kMap, {1, 2, 6, 7}, {})
             .Conv("b", "x", kMap, {1, 2, 6, 7},
                   {.fusedActivation = true, .activationType = ACTIVATION_ReLU})
             .Out("a", {1, 2, 6, 7}).Out("b", {1, 2, 6, 7});
       }},
  });
  // clang-format on
}

// Pointwise ones of a few result channels over channel blocks run by a loop of the engine's own,
// members of one source together, once for each form that the processor can run. 6 x 7 pixels
// leave a group of pixels partly filled.
TEST(MKLLayers, NarrowPointwiseOverBlocks) {
  OnEachProcessorForm([] {
    // clang-format off
    ExpectAgreement({
        {"two members with bias and ReLU, then one past the channels that fit", [](TestGraph& g) {
           // `a` and `b` give 4 + 1 = 5 channels in one pass; the 2 of `c` would make 7, more than
           // fit, so it runs apart.
           const Conv2dParams relu{.hasBias = true, .fusedActivation = true,
                                   .activationType = ACTIVATION_ReLU};
           g.Features("x", kMap).Conv("a", "x", kMap, {1, 4, 6, 7}, relu)
               .Conv("b", "x", kMap, {1, 1, 6, 7}, relu).Conv("c", "x", kMap, {1, 2, 6, 7}, relu)
               .Out("a", {1, 4, 6, 7}).Out("b", {1, 1, 6, 7}).Out("c", {1, 2, 6, 7});
         }},
        {"two images of one block, no bias, ReLU6", [](TestGraph& g) {
           // Nine pixels in each of two images: the last group of pixels in the first image must
           // not run on into the second.
           g.Features("x", {2, 8, 3, 3})
               .Conv("y", "x", {2, 8, 3, 3}, {2, 3, 3, 3},
                     {.fusedActivation = true, .activationType = ACTIVATION_ReLU6})
               .Out("y", {2, 3, 3, 3});
         }},
        {"read by a dense convolution", [](TestGraph& g) {
           // The 5 channels fill part of a block, and here another layer reads them instead of an
           // output.
           g.Features("x", kMap).Conv("y", "x", kMap, {1, 5, 6, 7}, {.hasBias = true})
               .Conv("z", "y", {1, 5, 6, 7}, {1, 16, 6, 7}, {.kernel = {3, 3}, .pads = {1, 1}})
               .Out("z", {1, 16, 6, 7});
         }},
    });
    // clang-format on
  });
}

// A transposed convolution reverses the size rule. For unlike axes, the height is (6 - 1) x 2 + 3
// - 1 = 12 and the width is (7 - 1) + 3 - 1 = 8, as two taps dilated by 2 span 3 columns.
TEST(MKLLayers, Deconvolution) {
  // clang-format off
  ExpectAgreementOnEveryLayout<Deconv2dLayer, Deconv2dParams>({
      {"unlike axes and ends", kMap, {1, 5, 12, 8},
       {.kernel = {3, 2}, .strides = {2, 1}, .padsBegin = {1, 0}, .padsEnd = {0, 1},
        .dilations = {1, 2}, .hasBias = true}},
      {"depthwise", kMap, {1, 20, 12, 14},
       {.kernel = {4, 4}, .strides = {2, 2}, .padsBegin = {1, 1}, .padsEnd = {1, 1}, .groups = 20}},
      {"other groups are ignored", kMap, {1, 20, 7, 8}, {.kernel = {2, 2}, .groups = 2}},
  });
  // clang-format on
}

// What kHalving makes of kMap: (6 + 2 - 3) / 2 + 1 = 3 rows and (7 + 2 - 3) / 2 + 1 = 4 columns,
// with the division rounded down.
const Shape kHalfMap{1, 20, 3, 4};
const Conv2dParams kHalving{.kernel = {3, 3},
                            .strides = {2, 2},
                            .pads = {1, 1},
                            .groups = 20,
                            .hasBias = true,
                            .fusedActivation = true,
                            .activationType = ACTIVATION_ReLU};
const Conv2dParams kKeeping{.kernel = {3, 3}, .pads = {1, 1}, .groups = 20};
const Shape kBlocks{1, 16, 6, 7};  // Two whole blocks of channels.
const Conv2dParams kBlocksKeeping{.kernel = {3, 3},
                                  .pads = {1, 1},
                                  .groups = 16,
                                  .hasBias = true,
                                  .fusedActivation = true,
                                  .activationType = ACTIVATION_ReLU};
// The taps reach 2 pixels out and the padding of 2 makes up for it, so 6 x 7 stays 6 x 7 and the
// result fits beside that of kBlocksKeeping.
const Conv2dParams kBlocksDilated{
    .kernel = {3, 3}, .pads = {2, 2}, .dilations = {2, 2}, .groups = 16};

// 3 x 3 depthwise ones over channel blocks run by a loop of the engine's own, once for each form
// that the processor can run.
TEST(MKLLayers, DepthwiseOverBlocks) {
  // On very narrow maps no window is free of padding: with one column both side taps miss the map,
  // with two columns one of them always does. Dilated by 5 on a map of 4 x 6, the upper and lower
  // taps always miss, while the side taps still join column 0 with column 5.
  OnEachProcessorForm([] {
    // clang-format off
    ExpectAgreementOnEveryLayout<Conv2dLayer, Conv2dParams>({
        {"halved, then ReLU6, two images", {2, 20, 7, 9}, {2, 20, 4, 5},
         {.kernel = {3, 3}, .strides = {2, 2}, .pads = {1, 1}, .groups = 20, .hasBias = true,
          .fusedActivation = true, .activationType = ACTIVATION_ReLU6}},
        {"halved, an even size", {1, 16, 6, 8}, {1, 16, 3, 4},
         {.kernel = {3, 3}, .strides = {2, 2}, .pads = {1, 1}, .groups = 16}},
        {"rows of several groups of results and a remainder", {1, 16, 5, 21}, {1, 16, 5, 21},
         {.kernel = {3, 3}, .pads = {1, 1}, .groups = 16, .hasBias = true}},
        {"two columns, then ReLU", {1, 12, 5, 2}, {1, 12, 5, 2},
         {.kernel = {3, 3}, .pads = {1, 1}, .groups = 12, .hasBias = true,
          .fusedActivation = true, .activationType = ACTIVATION_ReLU}},
        {"one column", {1, 9, 4, 1}, {1, 9, 4, 1},
         {.kernel = {3, 3}, .pads = {1, 1}, .groups = 9, .hasBias = true}},
        {"dilated by three, then ReLU", {1, 20, 7, 9}, {1, 20, 7, 9},
         {.kernel = {3, 3}, .pads = {3, 3}, .dilations = {3, 3}, .groups = 20, .hasBias = true,
          .fusedActivation = true, .activationType = ACTIVATION_ReLU}},
        {"halved and dilated by two", {1, 16, 9, 11}, {1, 16, 5, 6},
         {.kernel = {3, 3}, .strides = {2, 2}, .pads = {2, 2}, .dilations = {2, 2}, .groups = 16}},
        {"dilated past the map", {1, 9, 4, 6}, {1, 9, 4, 6},
         {.kernel = {3, 3}, .pads = {5, 5}, .dilations = {5, 5}, .groups = 9, .hasBias = true}},
    });
    // A sum right after it is added after the activation as the result is written, unless the
    // result is read alone.
    ExpectAgreement({
        {"halved, ReLU, then a sum, the other term planar", [](TestGraph& g) {
           // The order matters: only the convolution's own result goes through ReLU, and a
           // negative `y` must still lower the sum. `y` is planar, so it does not line up with
           // channel blocks as it lies.
           g.Features("x", kMap).In("y", kHalfMap).Conv("dw", "x", kMap, kHalfMap, kHalving)
               .Sum("s", {"dw", "y"}).Out("s", kHalfMap);
         }},
        {"then a sum, and the result read alone", [](TestGraph& g) {
           // `dw` is also an output, so its values without `y` must survive somewhere.
           g.Features("x", kMap).Features("y", kMap).Conv("dw", "x", kMap, kMap, kKeeping)
               .Sum("s", {"y", "dw"}).Out("s", kMap).Out("dw", kMap);
         }},
        {"then a sum that takes its name", [](TestGraph& g) {
           // The output `dw` means the sum, the later holder of the name; nothing reads the
           // convolution's result alone.
           g.Features("x", kMap).Features("y", kMap).Conv("dw", "x", kMap, kMap, kKeeping)
               .Sum("dw", {"dw", "y"}).Out("dw", kMap);
         }},
        // Where nothing reads the addend after the sum, the result takes its place.
        {"then a sum, and the addend read later", [](TestGraph& g) {
           // `z` reads `y` after the sum, so the sum must not be written over it.
           g.Features("x", kMap).Features("y", kMap).Conv("dw", "x", kMap, kMap, kKeeping)
               .Sum("s", {"dw", "y"}).Conv("z", "y", kMap, kMap, kKeeping).Out("s", kMap)
               .Out("z", kMap);
         }},
        {"then a sum with its own source", [](TestGraph& g) {
           // The addend is also the source: written over `x`, results would spoil rows that later
           // windows still read.
           g.Features("x", kMap).Conv("dw", "x", kMap, kMap, kKeeping).Sum("s", {"dw", "x"})
               .Out("s", kMap);
         }},
    });
    // Results that only a concatenation reads are written in their places in its result, where
    // they take whole blocks there; the others are copied in.
    ExpectAgreement({
        {"two into their concatenation, with a part copied between", [](TestGraph& g) {
           // The parts start at channels 0, 16 and 32, all at the edge of a block. `a` and `b` can
           // be written there directly; `p` is pointwise and is copied in.
           g.Features("x", kBlocks).Conv("a", "x", kBlocks, kBlocks, kBlocksKeeping)
               .Conv("b", "x", kBlocks, kBlocks, kBlocksDilated).Conv("p", "x", kBlocks, kBlocks, {})
               .Concat("c", {"a", "p", "b"}, {kBlocks, kBlocks, kBlocks}, 1)
               .Out("c", {1, 48, 6, 7});
         }},
        {"one after a part of a partial block", [](TestGraph& g) {
           // `y` takes 4 channels, so `a` starts at channel 4, inside a block, and has to be
           // copied.
           g.Features("x", kBlocks).In("y", {1, 4, 6, 7})
               .Conv("a", "x", kBlocks, kBlocks, kBlocksKeeping)
               .Concat("c", {"y", "a"}, {{1, 4, 6, 7}, kBlocks}, 1).Out("c", {1, 20, 6, 7});
         }},
        {"one before parts of partial blocks", [](TestGraph& g) {
           // `a` fills channels 0 to 15 as whole blocks, while `y` and `z` share the block after
           // it, at channels 16 and 20.
           g.Features("x", kBlocks).In("y", {1, 4, 6, 7}).In("z", {1, 4, 6, 7})
               .Conv("a", "x", kBlocks, kBlocks, kBlocksKeeping)
               .Concat("c", {"a", "y", "z"}, {kBlocks, {1, 4, 6, 7}, {1, 4, 6, 7}}, 1)
               .Out("c", {1, 24, 6, 7});
         }},
        {"one read twice by its concatenation", [](TestGraph& g) {
           // One result has to end up in two places, at channels 0 and 16.
           g.Features("x", kBlocks).Conv("a", "x", kBlocks, kBlocks, kBlocksKeeping)
               .Concat("c", {"a", "a"}, {kBlocks, kBlocks}, 1).Out("c", {1, 32, 6, 7});
         }},
    });
    // clang-format on
  });
}

const Shape kSmall{1, 12, 3, 5};
const Shape kLarge{1, 12, 6, 10};
// Takes kSmall to kLarge: (3 - 1) x 2 + 4 - 2 = 6 rows and (5 - 1) x 2 + 4 - 2 = 10 columns. The
// 12 channels are a block and a half.
const Deconv2dParams kDoubling{.kernel = {4, 4},
                               .strides = {2, 2},
                               .padsBegin = {1, 1},
                               .padsEnd = {1, 1},
                               .groups = 12,
                               .hasBias = true};

// Depthwise ones run by a loop of the engine's own, once for each form that the processor can run.
TEST(MKLLayers, DepthwiseDeconvolution) {
  // In the row with 5 x 5 taps, a stride of 2 lets up to three source rows add to one result. The
  // first source row would cover results -3 to 1, of which the padding leaves 0 and 1. The size is
  // (4 - 1) x 2 + 5 - 3 - 3 = 5.
  OnEachProcessorForm([] {
    // clang-format off
    ExpectAgreementOnEveryLayout<Deconv2dLayer, Deconv2dParams>({
        {"doubled, with bias, two images", {2, 12, 3, 5}, {2, 12, 6, 10},
         {.kernel = {4, 4}, .strides = {2, 2}, .padsBegin = {1, 1}, .padsEnd = {1, 1},
          .groups = 12, .hasBias = true}},
        {"unlike axes and ends", {1, 9, 4, 3}, {1, 9, 11, 3},
         {.kernel = {3, 2}, .strides = {3, 1}, .padsBegin = {1, 0}, .padsEnd = {0, 1},
          .groups = 9}},
        {"taps wider than the stride, padding wider than the step", {1, 8, 4, 4}, {1, 8, 5, 5},
         {.kernel = {5, 5}, .strides = {2, 2}, .padsBegin = {3, 3}, .padsEnd = {3, 3},
          .groups = 8, .hasBias = true}},
    });
    // A sum right after it is added as the result is written, unless the result is read alone.
    ExpectAgreement({
        {"then a sum, the other term planar", [](TestGraph& g) {
           // `y` comes first in the sum and is planar, so neither the position nor the layout of
           // the other term may matter.
           g.Features("x", kSmall).In("y", kLarge).Deconv("up", "x", kSmall, kLarge, kDoubling)
               .Sum("s", {"y", "up"}).Out("s", kLarge);
         }},
        {"then a sum, and the result read alone", [](TestGraph& g) {
           g.Features("x", kSmall).Features("y", kLarge).Deconv("up", "x", kSmall, kLarge, kDoubling)
               .Sum("s", {"up", "y"}).Out("s", kLarge).Out("up", kLarge);
         }},
        {"then a sum that takes its name", [](TestGraph& g) {
           g.Features("x", kSmall).Features("y", kLarge).Deconv("up", "x", kSmall, kLarge, kDoubling)
               .Sum("up", {"up", "y"}).Out("up", kLarge);
         }},
        {"then a sum, and the addend read later", [](TestGraph& g) {
           // `y` is read again as an output, so the sum must leave it as it was.
           g.Features("x", kSmall).Features("y", kLarge).Deconv("up", "x", kSmall, kLarge, kDoubling)
               .Sum("s", {"y", "up"}).Out("s", kLarge).Out("y", kLarge);
         }},
    });
    // clang-format on
  });
}

TEST(MKLLayers, Pooling) {
  // Kernel, strides, padding before and padding after: 6 rows give (6 + 1 + 2 - 3) / 2 + 1 = 4,
  // and 7 columns give 7 + 1 - 2 + 1 = 7. The first window has 4 of its 6 places on the map, which
  // is where an average that counts padding differs from one that does not.
  const auto padded = [](PoolingType type) {
    return PoolingParams{{3, 2}, {2, 1}, {1, 0}, {2, 1}, type};
  };
  const Shape out{1, 20, 4, 7};
  ExpectAgreementOnEveryLayout<PoolingLayer, PoolingParams>({
      {"maximum", kMap, out, padded(POOLING_Max)},
      {"average", kMap, out, padded(POOLING_Average)},
      {"average with padding", kMap, out, padded(POOLING_AverageIncludePadding)},
      {"global", kMap, {1, 20, 1, 1}, {{6, 7}, {1, 1}, Shape(4), Shape(4), POOLING_GlobalAverage}},
  });
}

TEST(MKLLayers, Activations) {
  for (const ActivationType type : {ACTIVATION_ReLU, ACTIVATION_ReLU6, ACTIVATION_Sigmoid,
                                    ACTIVATION_Tanh, ACTIVATION_Linear}) {
    for (const bool inPlace : {false, true}) {
      for (const Shape& shape : {Shape{1, 16, 2, 3}, kMap}) {
        SCOPED_TRACE(testing::Message() << type << ", in place " << inPlace << ", " << shape[1]);
        TestGraph graph;
        // The factor of 20 spreads the inputs, so that more of them pass bends such as the 6 of
        // ReLU6. `wide` is an output as well, so working in place must not change what is read
        // from it. The convolution then reads `y` in its blocks: sigmoid turns a zero in an unused
        // channel into 0.5, and that must not reach the result.
        graph.Features("x", shape)
            .Activate("wide", "x", {.activationType = ACTIVATION_Linear, .alpha = 20})
            .Activate("y", "wide", {type, 0.5F, 1, inPlace})
            .Conv("next", "y", shape, shape, {})
            .Out("wide", shape)
            .Out("next", shape);
        ExpectAgreement(graph);
      }
    }
  }
}

TEST(MKLLayers, ShapingAndCombining) {
  // clang-format off
  ExpectAgreement({
      {"a clip to about 0 and 6", [](TestGraph& g) {
         g.In("x", kMap).Activate("wide", "x", {.activationType = ACTIVATION_Linear, .alpha = 9})
             .Add<ClipLayer>("y", "wide", kMap, 0.00005F, 5.99995F).Out("y", kMap).Out("wide", kMap);
       }},
      {"fully connected, with and without bias", [](TestGraph& g) {
         g.Features("x", {2, 20, 3, 4}).Dense("a", "x", {2, 20, 3, 4}, {2, 9}, false)
             .Dense("b", "a", {2, 9}, {2, 5}).Out("b", {2, 5}, LAYOUT_NC);
       }},
      {"reshapes between layouts", [](TestGraph& g) {
         // Both steps keep 840 values: 20 x 6 x 7 = 4 x 10 x 21. The layout arguments decide the
         // order in which they are counted, so the channel blocks must be undone first.
         g.Features("x", kMap).Reshape("a", "x", kMap, {1, 840}, LAYOUT_NHWC, LAYOUT_NC)
             .Reshape("b", "a", {1, 840}, {1, 4, 10, 21}, LAYOUT_NC, LAYOUT_NCHW)
             .Out("b", {1, 4, 10, 21}, LAYOUT_NHWC);
       }},
      {"a reshape shares its input", [](TestGraph& g) {
         g.In("x", kMap).Reshape("a", "x", kMap, {1, 840, 1, 1})
             .Activate("b", "x", {.inPlace = true}).Out("a", {1, 840, 1, 1});
       }},
      {"views in, across and along channel blocks", [](TestGraph& g) {
         // `a` takes channels 16 to 31, which are whole blocks; `b` takes 11 to 19, which starts
         // inside one block and ends inside the next.
         g.Features("x", {1, 40, 5, 6}).View("a", "x", {1, 16, 3, 4}, {0, 16, 1, 2})
             .View("b", "x", {1, 9, 5, 2}, {0, 11, 0, 3}, LAYOUT_NHWC)
             .View("c", "x image", {1, 2, 5, 3}, {0, 1, 0, 2})
             .Out("a", {1, 16, 3, 4}).Out("b", {1, 9, 5, 2}).Out("c", {1, 2, 5, 3});
       }},
      {"sums of one term and of mixed layouts", [](TestGraph& g) {
         // `a` counts twice in `all`, so equal terms must not be dropped. `one` is a plain copy of
         // `c`, which makes `twice` 2 x `c`.
         g.In("a", kMap).In("b", kMap, LAYOUT_NHWC).Features("c", kMap).Sum("one", {"c"})
             .Sum("all", {"a", "a", "b", "c"}).Sum("twice", {"c", "one"})
             .Out("all", kMap).Out("twice", kMap);
       }},
      {"a fused sum onto another layout", [](TestGraph& g) {
         // A convolution that adds to what is already there needs the addend in its own layout
         // first; `a` is planar and `x` is in blocks.
         g.In("a", kMap).Features("x", kMap)
             .Conv("y", "x", kMap, kMap, {.fusedSum = true, .sumInput = "a"}).Out("y", kMap);
       }},
      {"concatenations of whole and partial channel blocks", [](TestGraph& g) {
         // In `ab` and `bc` every part starts at a whole block. In `ca` the second starts at
         // channel 20, inside one, so its channels must be shifted. `wide` joins along the
         // columns, 7 + 7 = 14.
         const Shape whole{1, 16, 6, 7};
         g.Features("a", whole).In("b", whole, LAYOUT_NHWC).Features("c", kMap)
             .Concat("ab", {"a", "b", "a"}, {whole, whole, whole}, 1).Out("ab", {1, 48, 6, 7})
             .Concat("ca", {"c", "a"}, {kMap, whole}, 1).Out("ca", {1, 36, 6, 7})
             .Concat("bc", {"b", "c"}, {whole, kMap}, 1).Out("bc", {1, 36, 6, 7})
             .Concat("wide", {"a", "b"}, {whole, whole}, 3).Out("wide", {1, 16, 6, 14});
       }},
      {"concatenations of rank 2 and 5", [](TestGraph& g) {
         g.In("a", {2, 3}, LAYOUT_NC).In("b", {2, 4}, LAYOUT_NC).In("s", kState, LAYOUT_LDSNC)
             .Concat("ab", {"a", "b"}, {{2, 3}, {2, 4}}, 1).Out("ab", {2, 7}, LAYOUT_NC)
             .Concat("ss", {"s", "s"}, {kState, kState}, 4).Out("ss", {1, 1, 2, 1, 16}, LAYOUT_LDSNC);
       }},
      {"softmax", [](TestGraph& g) {
         // Along axis 1 the sum runs over 20 channels across the blocks, and the unused places of
         // the last must not count: a zero there would add exp(0) = 1. Axis 3 runs along the
         // columns.
         g.Features("x", kMap).Add<SoftmaxLayer>("a", "x", kMap, 1).Add<SoftmaxLayer>("b", "x", kMap, 3)
             .Out("a", kMap).Out("b", kMap);
       }},
      {"a reorder into memory shows in the next run", [](TestGraph& g) {
         // `y` is stored in `m` after the sum has read it, so each later run gives its `x` plus
         // the `y` of the run before. The last reorder, of `m` onto itself, must change nothing.
         g.Features("x", kMap).Add<MemoryLayer>("m", kMap, LAYOUT_NHWC).Sum("y", {"x", "m"})
             .Add<ReorderLayer>("", "y", "m").Add<ReorderLayer>("", "m", "m").Out("y", kMap);
       }},
      {"an unknown layout is NCHW", [](TestGraph& g) {
         g.In("x", kMap, TensorLayout{7}).Out("x", kMap, LAYOUT_NHWC);
       }},
  });
  // clang-format on
}

// Small layers run by loops of the engine's own, once for each form that the processor can run.
TEST(MKLLayers, Lstm) {
  OnEachProcessorForm([] {
    // clang-format off
  ExpectAgreement({
      {"one layer", [](TestGraph& g) {
         // The state is read from the input `s` and written to the memory `m`, so `m` as an output
         // shows the new state alone.
         g.In("x", {1, 1, 5}, LAYOUT_TNC).In("s", kState, LAYOUT_LDSNC).State("m", 1, 8)
             .Lstm("y", "x", {.stateIn = "s", .stateOut = "m", .inputSize = 5, .hiddenSize = 8})
             .Out("y", {1, 1, 8}, LAYOUT_TNC).Out("m", kState, LAYOUT_LDSNC);
       }},
      // 84 gates: a block of 64 sums and a rest, and activations that end inside a vector.
      {"a width that no vector divides", [](TestGraph& g) {
         g.In("x", {1, 1, 7}, LAYOUT_TNC).In("s", {1, 1, 2, 1, 21}, LAYOUT_LDSNC).State("m", 1, 21)
             .Lstm("y", "x", {.stateIn = "s", .stateOut = "m", .inputSize = 7, .hiddenSize = 21})
             .Out("y", {1, 1, 21}, LAYOUT_TNC).Out("m", {1, 1, 2, 1, 21}, LAYOUT_LDSNC);
       }},
      {"wider than the engine's own loops take", [](TestGraph& g) {
         // The width gives 4 x 136 = 544 gates. `m` is both read and written, so every run after
         // the first depends on the state that the one before it left.
         g.In("x", {1, 1, 5}, LAYOUT_TNC).State("m", 1, 136)
             .Lstm("y", "x", {.stateIn = "m", .stateOut = "m", .inputSize = 5, .hiddenSize = 136})
             .Out("y", {1, 1, 136}, LAYOUT_TNC);
       }},
      {"three layers that carry their state in one memory", [](TestGraph& g) {
         // `m` holds one slice for each of the 3 layers, and a layer must update only its own.
         // Each layer above the first takes the 8 outputs of the one below as its input.
         g.In("x", {1, 1, 8}, LAYOUT_TNC).State("m", 3, 8)
             .Lstm("y", "x", {.stateIn = "m", .stateOut = "m", .inputSize = 8, .hiddenSize = 8, .layers = 3})
             .Out("y", {1, 1, 8}, LAYOUT_TNC).Out("m", {3, 1, 2, 1, 8}, LAYOUT_LDSNC);
       }},
  });
    // clang-format on
  });
}

TEST(MKLLayers, ANameMeansItsLatestLayer) {
  // clang-format off
  ExpectAgreement({
      {"layers that take the name of their input", [](TestGraph& g) {
         // Each layer reads the `x` before it and then hides it, so one that looked the name up
         // after defining itself would read its own result. The maps shrink from 6 x 7 to 4 x 5
         // and then to a 2 x 2 view, which leaves 8 x 2 x 2 = 32 values for the dense layer.
         g.In("x", kMap).Conv("x", "x", kMap, kMap, {.hasBias = true})
             .Conv("x", "x", kMap, {1, 4, 4, 5}, {.kernel = {3, 3}})
             .Concat("x", {"x", "x"}, {{1, 4, 4, 5}, {1, 4, 4, 5}}, 1).Sum("x", {"x", "x"})
             .View("x", "x", {1, 8, 2, 2}, {0, 0, 1, 1}).Dense("x", "x", {1, 8, 2, 2}, {1, 3})
             .Out("x", {1, 3}, LAYOUT_NC);
       }},
      {"an output named like a layer that another output reads", [](TestGraph& g) {
         g.In("a", kMap).Activate("b", "a", {});
         g.AddOutput(std::make_unique<OutputLayer>("b", "a", kMap));
         // `c` must read the activation layer `b`, not the output of that name, which takes its
         // values from `a`.
         g.AddOutput(std::make_unique<OutputLayer>("c", "b", kMap));
       }},
  });
  // clang-format on
}

// Buffers are reused, and the padding of a channel block is multiplied by zeros, not skipped.
TEST(MKLLayers, AFrameOfNaNsLeavesNoTrace) {
  TestGraph graph;
  // Channel counts of 20 and 5 leave unused places in the last block, and a NaN left there would
  // spread, since 0 x NaN is NaN. The padded convolution and the pooling make maps of different
  // sizes, so reused memory may hold old values of another layer.
  graph.In("x", kMap)
      .Features("f", kMap)
      .Sum("sum", {"f", "x"})
      .Activate("gate", "sum", {.activationType = ACTIVATION_Sigmoid})
      .Conv("wide", "gate", kMap, {1, 5, 8, 9}, {.pads = {1, 1}})
      .Pool("small", "wide", {1, 5, 4, 4}, {.kernel = {2, 2}, .strides = {2, 2}})
      .Conv("y", "small", {1, 5, 4, 4}, {1, 3, 4, 4}, {})
      .Out("y", {1, 3, 4, 4});
  std::vector<float> weights = SeededWeights(graph);
  MKLNetwork network(ModelOf(graph, weights));
  ASSERT_CODE(network.Init(), kSuccess);

  NamedValues inputs = SeededInputs(graph);
  NamedValues poison = inputs;
  for (auto& [name, values] : poison) {
    std::fill(values.begin(), values.end(), std::numeric_limits<float>::quiet_NaN());
  }
  // This run only fills the engine's buffers with NaNs; the next one is compared.
  ASSERT_CODE(network.Run(TensorsOf(poison)), kSuccess);
  ASSERT_CODE(network.Run(TensorsOf(inputs)), kSuccess);
  // The evaluator sees the clean inputs alone, so its answer cannot hold traces of the first run.
  EXPECT_LE(RelativeError(OutputsOf(network)["y"], Evaluate(graph, weights, inputs)["y"]),
            kEngineTolerance);
}

}  // namespace
}  // namespace ns_qim::test
