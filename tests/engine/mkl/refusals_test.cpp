/*
 * Feeds small graphs that must be refused to MKLNetwork and checks the code that Init returns. A
 * table row names a fault and holds a function that adds it to a fresh graph; ExpectRefusal builds
 * that graph, runs Init and then looks at the network's state and error text. One table expects
 * one code, so a row also pins which check answers first when its graph is wrong in two ways. A
 * separate test counts calls to dnnl_primitive_create through a wrapper, to show that a refusal
 * comes before anything is built.
 */
#include <gtest/gtest.h>
#include <oneapi/dnnl/dnnl.h>

#include <atomic>
#include <limits>

#include "tests/engine/mkl/loaded_graph.h"
#include "tests/engine/mkl/test_graph.h"
#include "tests/support/codes.h"

namespace {

// Shared by the whole program and never reset by the wrapper, so a test must zero it right before
// the Init it measures.
std::atomic<int> primitivesMade{0};

}  // namespace

// The linker sends this program's calls here.
extern "C" decltype(dnnl_primitive_create) __real_dnnl_primitive_create;
// The --wrap option of GNU ld turns calls to dnnl_primitive_create into calls to this function and
// makes the __real_ name mean the library's own. The count goes up before the call, so attempts
// that fail are counted too.
extern "C" dnnl_status_t __wrap_dnnl_primitive_create(dnnl_primitive_t* primitive,
                                                      const_dnnl_primitive_desc_t descriptor) {
  ++primitivesMade;
  return __real_dnnl_primitive_create(primitive, descriptor);
}

namespace ns_qim::test {
namespace {

constexpr uint32_t kShapeRefused = 0xFC30FF00;
constexpr uint32_t kGraphRefused = 0xFC2AFF00;
constexpr uint32_t kOptionRefused = 0xFC24FF00;

// Large enough to push 32-bit sums out of range: a view at offset kHuge with a width of 6 would
// end at 2147483653.
constexpr int32_t kHuge = std::numeric_limits<int32_t>::max();
// Holds 144 values, which is why the reshape to 145 is one too many and {1, 144} is the same data
// in another shape.
const Shape kX{1, 4, 6, 6};
// The last dimension equals the hiddenSize in Step; TestGraph::State(name, 1, 8) would give the
// same shape.
const Shape kState{1, 1, 2, 1, 8};
// 25 x 1024 x 1024 = 26,214,400 floats of four bytes. The first row of WhatIsTooLarge asks for one
// more.
const Shape kLargest{1, 25, 1024, 1024};  // 100 MiB

// Every graph starts with the inputs "x" (kX), "step" ({1, 1, 5}) and "state" (kState). It has no
// weights, so nothing but the graph can be refused.
void ExpectRefusal(uint32_t code, std::initializer_list<GraphCase> cases) {
  for (const GraphCase& row : cases) {
    SCOPED_TRACE(row.name);
    // Declared before the network, which gets only its address, so that the graph outlives it.
    TestGraph graph;
    graph.In("x", kX).In("step", {1, 1, 5}, LAYOUT_TNC).In("state", kState, LAYOUT_LDSNC);
    row.build(graph);
    MKLNetwork network({.name = "test", .version = "", .graph = &graph});
    EXPECT_CODE(network.Init(), code) << network.errorText;
    EXPECT_EQ(network.state, NetworkState::FAILED);
    // The two sides are equal when a shape refusal comes with a text and the other refusals leave
    // the text empty.
    EXPECT_EQ(network.errorText.empty(), code != kShapeRefused);
  }
}

// The sizes match "step" (5 wide) and kState (8 wide), so a row that replaces one state name is
// wrong in that state alone.
RNNParams Step(const std::string& stateIn = "state", const std::string& stateOut = "state") {
  return {.stateIn = stateIn, .stateOut = stateOut, .inputSize = 5, .hiddenSize = 8};
}

// clang-format off

TEST(MKLRefusals, MissingBlobs) {
  // No graph declares "?". The addend and the activation of itself name "y", which does not exist
  // until their own layer has made it. The deconvolution and pooling rows also carry options that
  // give kOptionRefused when their input exists, so they pin that a missing blob is noticed first.
  ExpectRefusal(kGraphRefused, {
      {"output", [](TestGraph& g) { g.Out("?", kX); }},
      {"convolution, before its shape", [](TestGraph& g) { g.Conv("y", "?", {}, {}, {}); }},
      {"addend", [](TestGraph& g) { g.Conv("y", "x", kX, kX, {.fusedSum = true, .sumInput = "y"}); }},
      {"deconvolution", [](TestGraph& g) { g.Deconv("y", "?", kX, kX, {.fusedActivation = true}); }},
      {"pooling", [](TestGraph& g) { g.Pool("y", "?", kX, {.poolingType = PoolingType{4}}); }},
      {"activation of itself", [](TestGraph& g) { g.Activate("y", "y", {}); }},
      {"fully connected", [](TestGraph& g) { g.Dense("y", "?", kX, {1, 2}); }},
      {"reshape", [](TestGraph& g) { g.Reshape("y", "?", kX, kX); }},
      {"view", [](TestGraph& g) { g.View("y", "?", kX, Shape(4)); }},
      {"softmax", [](TestGraph& g) { g.Add<SoftmaxLayer>("y", "?", kX, 1); }},
      {"sum", [](TestGraph& g) { g.Sum("y", {"x", "?"}); }},
      {"concatenation", [](TestGraph& g) { g.Concat("y", {"x", "?"}, {kX, kX}, 1); }},
      {"reorder", [](TestGraph& g) { g.Add<ReorderLayer>("", "x", "?"); }},
      {"final state", [](TestGraph& g) { g.Lstm("y", "step", Step("state", "?")); }},
  });
}

TEST(MKLRefusals, WhatTheEngineLacks) {
  // The blobs that these rows read exist, so the refusal is about the layer. A reshape from 144
  // values to 145 belongs here and not among the shape refusals.
  ExpectRefusal(kGraphRefused, {
      {"cast", [](TestGraph& g) { g.Add<CastLayer>("y", "x", kX, 0); }},
      {"product", [](TestGraph& g) { g.Add<MulLayer>("y", TestGraph::Names{"x", "x"}, kX); }},
      {"padding", [](TestGraph& g) { g.Add<PaddingLayer>("y", "x", kX, kX, PaddingParams{}); }},
      {"depth to space", [](TestGraph& g) { g.Add<DepthToSpaceLayer>("y", "x", kX, kX, 1, false); }},
      {"resampling", [](TestGraph& g) { g.Add<ResampleLayer>("y", "x", kX, kX, 1); }},
      {"reserved kind", [](TestGraph& g) { g.Add<Layer>(LAYER_Reserved21, "y"); }},
      {"PReLU", [](TestGraph& g) { g.Activate("y", "x", {.activationType = ACTIVATION_PRelu}); }},
      {"no activation", [](TestGraph& g) { g.Activate("y", "x", {.activationType = ACTIVATION_None}); }},
      {"fused PReLU", [](TestGraph& g) {
         // The same activation as two rows up, but reached through the convolution's parameters
         // instead of a layer of its own.
         g.Conv("y", "x", kX, kX, {.fusedActivation = true, .activationType = ACTIVATION_PRelu});
       }},
      {"clip to 1", [](TestGraph& g) { g.Add<ClipLayer>("y", "x", kX, 0, 1); }},
      {"clip from NaN", [](TestGraph& g) {
         // Ordered comparisons with NaN are false, so a check made of < and > alone would let this
         // bound pass.
         g.Add<ClipLayer>("y", "x", kX, std::numeric_limits<float>::quiet_NaN(), 6);
       }},
      {"fully connected of rank 3", [](TestGraph& g) { g.Dense("y", "step", {1, 1, 5}, {1, 2}); }},
      {"reshape to more", [](TestGraph& g) { g.Reshape("y", "x", kX, {1, 145, 1, 1}); }},
      {"concatenation of rank 3", [](TestGraph& g) { g.Concat("y", {"step"}, {{1, 1, 5}}, 0); }},
      {"concatenation of nothing", [](TestGraph& g) { g.Concat("y", {}, {}, 0); }},
      {"concatenation short of shapes", [](TestGraph& g) { g.Concat("y", {"x", "x"}, {kX}, 1); }},
      {"final state of another width", [](TestGraph& g) {
         // "m" is 4 wide where Step says 8. The initial state is still the fitting one, so only
         // the final state can be at fault.
         g.State("m", 1, 4).Lstm("y", "step", Step("state", "m"));
       }},
      {"another kind of RNN", [](TestGraph& g) {
         // Step leaves rnnType at its default; everything else stays as in the other LSTM rows.
         RNNParams params = Step();
         params.rnnType = 2;
         g.Lstm("y", "step", params);
       }},
  });
  ExpectRefusal(kOptionRefused, {
      {"kind of pooling", [](TestGraph& g) { g.Pool("y", "x", kX, {.poolingType = PoolingType{4}}); }},
      {"fused deconvolution", [](TestGraph& g) { g.Deconv("y", "x", kX, kX, {.fusedActivation = true}); }},
  });
}

// Making a primitive writes its code, which is most of a load: a refused layer must not have
// one made first.
TEST(MKLRefusals, ALayerRefusedForAnOptionHasNothingBuilt) {
  // The plain deconvolution is the control: if the wrapper were not linked in or did not count,
  // its round would fail, while the fused one would pass for the wrong reason.
  for (const bool fused : {false, true}) {
    SCOPED_TRACE(fused ? "fused deconvolution" : "plain deconvolution");
    TestGraph graph;
    graph.In("x", kX).Deconv("y", "x", kX, kX, {.fusedActivation = fused});
    MKLNetwork network({.name = "test", .version = "", .graph = &graph});
    // Drops what earlier tests and the previous round have counted.
    primitivesMade = 0;
    EXPECT_CODE(network.Init(), fused ? kOptionRefused : 0);
    EXPECT_EQ(primitivesMade > 0, !fused);
  }
}

TEST(MKLRefusals, ShapesThatDoNotFit) {
  // Some of these faults cancel out in a careless check. The two negative dimensions multiply to 1
  // x 1 x -2 x -2 = 4, a plausible size, so dimensions have to be looked at one by one. A zero
  // stride would end up as a divisor.
  ExpectRefusal(kShapeRefused, {
      {"rank against layout", [](TestGraph& g) { g.In("y", {1, 10}); }},
      {"no dimensions", [](TestGraph& g) { g.In("y", {}); }},
      {"empty dimension", [](TestGraph& g) { g.In("y", {1, 0, 2, 2}); }},
      {"two negative dimensions", [](TestGraph& g) { g.In("y", {1, 1, -2, -2}); }},
      {"output larger than its blob", [](TestGraph& g) { g.Out("x", {1, 4, 6, 7}); }},
      {"source of another shape", [](TestGraph& g) { g.Conv("y", "x", {1, 5, 6, 6}, kX, {}); }},
      {"convolution of rank 1", [](TestGraph& g) { g.Conv("y", "x", {4}, {4}, {}); }},
      {"another batch size", [](TestGraph& g) { g.Conv("y", "x", kX, {2, 4, 6, 6}, {}); }},
      {"short kernel", [](TestGraph& g) { g.Conv("y", "x", kX, kX, {.kernel = {1}}); }},
      {"no dilations", [](TestGraph& g) { g.Conv("y", "x", kX, kX, {.dilations = {}}); }},
      {"three pads", [](TestGraph& g) { g.Conv("y", "x", kX, kX, {.pads = {0, 0, 0}}); }},
      {"zero stride", [](TestGraph& g) { g.Conv("y", "x", kX, kX, {.strides = {1, 0}}); }},
      {"negative pad", [](TestGraph& g) { g.Conv("y", "x", kX, {1, 4, 4, 4}, {.pads = {-1, -1}}); }},
      {"pads at the end only", [](TestGraph& g) {
         // At a stride of 1 the size adds up, 6 + 1 - 2 + 1 = 6, so it is the uneven padding that
         // is refused.
         g.Conv("y", "x", kX, kX, {.kernel = {2, 2}, .pads = {0, 0, 1, 1}});
       }},
      {"kernel beyond the source", [](TestGraph& g) {
         // Without pads, (6 - 7) / 2 + 1 is 1 in C++, because integer division rounds towards
         // zero. The declared output would thus look right although the kernel does not fit.
         g.Conv("y", "x", kX, {1, 4, 1, 1}, {.kernel = {7, 7}, .strides = {2, 2}});
       }},
      {"overflowing window", [](TestGraph& g) {
         // The dilated window spans (kHuge - 1) x kHuge + 1, about 4.6 x 10^18, which takes 64-bit
         // arithmetic to compare with 6.
         g.Conv("y", "x", kX, kX, {.kernel = {kHuge, kHuge}, .dilations = {kHuge, kHuge}});
       }},
      {"groups that do not divide", [](TestGraph& g) { g.Conv("y", "x", kX, kX, {.groups = 3}); }},
      {"addend of another shape", [](TestGraph& g) {
         // The sum is added element by element, but the addend has 4 channels and the output 2.
         g.Conv("y", "x", kX, {1, 2, 6, 6}, {.fusedSum = true, .sumInput = "x"});
       }},
      {"deconvolution too large", [](TestGraph& g) { g.Deconv("y", "x", kX, {1, 4, 7, 6}, {}); }},
      {"pooling of rank 3", [](TestGraph& g) { g.Pool("y", "step", kX, {}); }},
      {"pooling to other channels", [](TestGraph& g) { g.Pool("y", "x", {1, 8, 6, 6}, {}); }},
      {"pooling of padding alone", [](TestGraph& g) { g.Pool("y", "x", {1, 4, 7, 6}, {.padsEnd = {1, 0}}); }},
      {"fully connected to rank 1", [](TestGraph& g) { g.Dense("y", "x", kX, {2}); }},
      {"fully connected, unflattened", [](TestGraph& g) { g.Dense("y", "x", {1, 144}, {1, 2}); }},
      {"reshape from another shape", [](TestGraph& g) { g.Reshape("y", "x", {1, 8, 6, 6}, {1, 8, 6, 6}); }},
      {"view past the end", [](TestGraph& g) { g.View("y", "x", kX, {0, 0, 0, kHuge}); }},
      {"view before the start", [](TestGraph& g) { g.View("y", "x", kX, {0, -1, 0, 0}); }},
      {"view short of offsets", [](TestGraph& g) { g.View("y", "x", kX, {0}); }},
      {"sum of nothing", [](TestGraph& g) { g.Sum("y", {}); }},
      {"sum of unlike terms", [](TestGraph& g) { g.Sum("y", {"x", "state"}); }},
      {"concatenation axis", [](TestGraph& g) { g.Concat("y", {"x"}, {kX}, -1); }},
      {"concatenation of unlike ranks", [](TestGraph& g) { g.Concat("y", {"x", "step"}, {kX, {1, 1, 5}}, 3); }},
      {"concatenation of unlike parts", [](TestGraph& g) {
         // Parts may differ along the joined axis only; here axis 1 is joined and the last
         // dimension is 6 against 5.
         g.In("z", {1, 4, 6, 5}).Concat("y", {"x", "z"}, {kX, {1, 4, 6, 5}}, 1);
       }},
      {"softmax axis", [](TestGraph& g) { g.Add<SoftmaxLayer>("y", "x", kX, 4); }},
      {"reorder into another shape", [](TestGraph& g) { g.Add<ReorderLayer>("", "x", "state"); }},
      {"initial state of another shape", [](TestGraph& g) { g.Lstm("y", "step", Step("x")); }},
  });
}

TEST(MKLRefusals, WhatIsTooLarge) {
  // These shapes are consistent, and it is their cost that is refused. 65536 to the fourth power
  // is 2^64, which wraps to 0 in 64 bits and would pass for tiny. The dense layer needs 144 x 2^20
  // weights, or 576 MiB, and the concatenation would make 200 MiB out of a tensor that is within
  // the limit.
  ExpectRefusal(kGraphRefused, {
      {"one float too many", [](TestGraph& g) { g.In("y", {1, 25 * 1024 * 1024 + 1}, LAYOUT_NC); }},
      {"a product that wraps", [](TestGraph& g) { g.In("y", {65536, 65536, 65536, 65536}); }},
      {"weights", [](TestGraph& g) { g.Dense("y", "x", kX, {1, 1 << 20}); }},
      {"a concatenation", [](TestGraph& g) { g.In("a", kLargest).Concat("y", {"a", "a"}, {kLargest, kLargest}, 1); }},
      {"padding", [](TestGraph& g) {
         // A kernel of 3 dilated by 257 spans 2 x 257 + 1 = 515 columns, and 6 + 2 x 257 - 515 + 1
         // = 6, so at a stride of 1 the output shape is right.
         g.Conv("y", "x", kX, kX, {.kernel = {1, 3}, .pads = {0, 257}, .dilations = {1, 257}});
       }},
      {"a window of 100,000 columns", [](TestGraph& g) {
         g.In("a", {1, 1, 1, 100'000}).Pool("y", "a", {1, 1, 1, 1}, {.kernel = {1, 100'000}});
       }},
      {"eleven of the largest tensors", [](TestGraph& g) {
         // Braces turn the char into a string of one letter. 'a' to 'k' makes eleven inputs, 1100
         // MiB together, none of them larger than kLargest.
         for (char name = 'a'; name <= 'k'; ++name) g.In({name}, kLargest);
       }},
      {"countless steps", [](TestGraph& g) { g.Sum("y", TestGraph::Names(100'000, "x")); }},
      {"hours of pooling", [](TestGraph& g) {
         // 1024 - 512 + 1 = 513 positions each way. 25 x 513 x 513 outputs that read 512 x 512
         // values each come to about 1.7 x 10^12 reads, though both tensors are within the limit.
         g.In("a", kLargest).Pool("y", "a", {1, 25, 513, 513}, {.kernel = {512, 512}});
       }},
  });
}

// clang-format on

}  // namespace
}  // namespace ns_qim::test
