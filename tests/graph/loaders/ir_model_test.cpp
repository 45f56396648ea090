/*
 * Loads IR documents that the tests build or edit as text, and checks the graph and the weights
 * that come out. Whole nets are computed and compared with the reference, small ones are inspected
 * through a LoadedModel, and faulty ones go through ExpectRefused. Many cases edit the text of
 * ConvBiasRelu, so they rely on its exact ids, names, offsets and sizes.
 */
#include <gmock/gmock.h>

#include "graph/loaders/ir_elements.h"
#include "tests/graph/loaders/loaded_model.h"
#include "tests/support/codes.h"

namespace ns_qim::test {
namespace {

using testing::ElementsAre;
using Floats = std::vector<float>;

const Shape kImage{1, 1, 2, 2};

// Documents about one channel, where each weight is a single number.
struct TinyIr : IrDocument {
  // Takes four bytes of the blob, so in one document the first scalar is at offset 0 and the
  // second at offset 4.
  int Scalar(float value) { return Const({1, 1, 1, 1}, Floats{value}); }
  int Conv(const std::string& name, int in, float weight) {
    // The weight is added while the arguments are evaluated, so its id comes before the
    // convolution's.
    return Add("Convolution", name, {in, Scalar(weight)}, kImage,
               "strides='1,1' pads_begin='0,0' dilations='1,1'");
  }
  int Bias(const std::string& name, int in, float bias) {
    return Add("Add", name, {in, Scalar(bias)}, kImage);
  }
  Description Ending(int last) {
    Add("Result", "output/sink", {last}, {});
    return Finish();
  }

  // Runs as the object is built, so the input has id 0 in every document.
  int input = Add("Parameter", "input", {}, kImage);
};

// Ids: 0 the input, 1 the weight 2, 2 the convolution, 3 the bias 3, 4 its Add, 5 a ReLU, 6 the
// end.
Description ConvBiasRelu() {
  // The blob is eight bytes: 2.0f at offset 0 and 3.0f at offset 4.
  TinyIr ir;
  const int biased = ir.Bias("block", ir.Conv("block/conv", ir.input, 2), 3);
  return ir.Ending(ir.Add("ReLU", "relu", {biased}, kImage));
}

// A refusal has to leave no weights behind, not even those read before the fault was met.
void ExpectRefused(const Description& description, const std::string& fault) {
  LoadedModel model(description);
  EXPECT_CODE(model.result, 0xFFBFFFBC) << fault;
  EXPECT_EQ(model.record.weights.data, nullptr) << fault;
  EXPECT_TRUE(model.FloatWeights().empty()) << fault;
}

TEST(IrModel, EveryLayerTypeComputesWhatWasDescribed) {
  ReferenceNet net;
  const auto stem =
      net.Activate(net.Conv(net.Input("input", {1, 3, 17, 12}), 8,
                            {.kernel = {3, 5}, .strides = {2, 1}, .pads = {1, 2}, .hasBias = true}),
                   ACTIVATION_ReLU);
  // Dilation makes the three rows of the kernel span five, and pads of 2 keep the 9 rows, so that
  // the sum gets equal shapes.
  const auto grouped =
      net.Conv(stem, 8, {.kernel = {3, 1}, .pads = {2, 0}, .dilations = {2, 1}, .groups = 2});
  const auto sum = net.Sum({stem, grouped, net.Input("second", net.ShapeOf(stem))});
  // The pads differ from side to side: (9 + 1 - 3) / 2 + 1 = 4 rows, rounded down, and 12 + 1 - 2
  // + 1 = 12 columns.
  PoolingParams window{.kernel = {3, 2}, .strides = {2, 1}, .padsBegin = {1, 0}, .padsEnd = {0, 1}};
  const auto largest = net.Pool(sum, window);
  window.poolingType = POOLING_Average;
  const auto joined = net.Concat({largest, net.Pool(sum, window)}, 2);
  net.Output("map", net.Activate(joined, ACTIVATION_Sigmoid));
  net.Output("scores", net.Dense(net.Flatten(net.PoolPlane(joined, POOLING_Max)), 5, false));

  for (const TensorType precision : {TensorType::F32, TensorType::F16}) {
    SCOPED_TRACE(precision == TensorType::F16 ? "f16" : "f32");
    ExpectComputes(DescribeAsIr(net, net.Weights(), precision), net);
  }
}

// Each pooling is written as the reference has it, then edited as the row says.
TEST(IrModel, PoolingTakesTheWindowThatGivesTheDeclaredOutput) {
  // The text of a plain 3 x 3 pooling. Its row replaces it with a window that would give 3 + 2 - 2
  // + 1 = 4 rows from a plane of 3, while the declared output stays 1 x 1.
  const std::string plane = "kernel='3,3' strides='1,1' pads_begin='0,0' pads_end='0,0'";
  // Five pixels under a kernel of 2 at stride 2 give two positions rounded down and three rounded
  // up. The reference gets its three from a pad at the end instead: (5 + 1 - 2) / 2 + 1 = 3.
  const std::string ceil = "pads_end='0,0' rounding_type='ceil'";
  // An empty `from` means no edit. An output of 1 x 1 does not prove that the whole plane is
  // pooled: the second row has (5 - 3) / 3 + 1 = 1, yet its window reads only 3 x 3 of the 5 x 5
  // pixels.
  const struct {
    const char* name;
    Shape input;
    PoolingParams window;
    std::string from, to;
  } rows[] = {
      {"a kernel with pads that covers the plane",
       {1, 2, 2, 2},
       {.kernel = {3, 3}, .strides = {3, 3}, .padsBegin = {1, 1}, .padsEnd = {1, 1}},
       "",
       ""},
      {"a kernel that covers part of the plane",
       {1, 2, 5, 5},
       {.kernel = {3, 3}, .strides = {3, 3}},
       "",
       ""},
      {"a kernel that does not fit, so the plane without pads",
       {1, 2, 3, 3},
       {.kernel = {3, 3}},
       plane,
       "kernel='2,2' strides='1,1' pads_begin='1,1' pads_end='1,1'"},
      {"rounding up",
       {1, 2, 5, 5},
       {.kernel = {2, 2}, .strides = {2, 2}, .padsEnd = {1, 1}},
       "pads_end='1,1'",
       ceil},
      {"an average without the pads",
       {1, 2, 3, 3},
       {.kernel = {3, 3}, .padsBegin = {1, 1}, .padsEnd = {1, 1}, .poolingType = POOLING_Average},
       "",
       ""},
      {"an average with the pads",
       {1, 2, 3, 3},
       {.kernel = {3, 3},
        .padsBegin = {1, 1},
        .padsEnd = {1, 1},
        .poolingType = POOLING_AverageIncludePadding},
       "",
       ""},
      {"an average that rounds up",
       {1, 2, 5, 5},
       {.kernel = {2, 2}, .strides = {2, 2}, .padsEnd = {1, 1}, .poolingType = POOLING_Average},
       "pads_end='1,1'",
       ceil},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ReferenceNet net;
    net.Output("output", net.Pool(net.Input("input", row.input), row.window));
    const Description description = DescribeAsIr(net, net.Weights(), TensorType::F32);
    ExpectComputes(row.from.empty() ? description : description.Edited(row.from, row.to), net);
  }

  // The divisor would count the padding that rounding up adds.
  ReferenceNet net;
  net.Output("output", net.Pool(net.Input("input", {1, 1, 5, 5}),
                                {.kernel = {2, 2},
                                 .strides = {2, 2},
                                 .padsEnd = {1, 1},
                                 .poolingType = POOLING_AverageIncludePadding}));
  ExpectRefused(DescribeAsIr(net, {}, TensorType::F32).Edited("pads_end='1,1'", ceil),
                "an average with the pads that rounds up");
}

TEST(IrModel, BiasAndReluFoldIntoTheirConvolution) {
  // A skipped layer is no reader that would stand in the way.
  const Description plain = ConvBiasRelu();
  const Description watched =
      plain.Edited("</layers>", "<layer id='9' type='ShapeOf'/></layers>")
          .Edited("</edges>", "<edge from-layer='2' from-port='2' to-layer='9'/></edges>");
  // An Add may have the name of any earlier layer.
  const Description renamed = plain.Edited("name='block'", "name='input'");

  for (const Description& description : {plain, watched, renamed}) {
    SCOPED_TRACE(description.text);
    LoadedModel model(description);
    ASSERT_CODE(model.result, kSuccess);
    ASSERT_EQ(model.graph->layers.size(), 1u);
    const auto& conv = dynamic_cast<Conv2dLayer&>(*model.graph->layers[0]);
    EXPECT_TRUE(conv.hasBias && conv.fusedActivation);
    // In the renamed document no element is called just \"block\", so the name has to come from
    // \"block/conv\" without its last part.
    EXPECT_EQ(conv.name, "block");
    // The ReLU was the output's producer. Once it is fused, the output has to read the
    // convolution.
    EXPECT_EQ(model.graph->outputs.at(0)->input, "block");
    EXPECT_THAT(model.FloatWeights(), ElementsAre(2, 3));
  }
}

TEST(IrModel, ALateBiasJoinsItsOwnConvolution) {
  TinyIr ir;
  const int first = ir.Conv("first/conv", ir.input, 1);
  const int second = ir.Bias("second", ir.Conv("second/conv", ir.input, 2), 20);
  LoadedModel model(ir.Ending(ir.Add("Add", "sum", {ir.Bias("first", first, 10), second}, kImage)));
  // The blob holds 1, 2, 20, 10, because the first bias is written last. The loaded weights have
  // to put each bias behind its own kernel.
  EXPECT_THAT(model.FloatWeights(), ElementsAre(1, 10, 2, 20));
}

TEST(IrModel, LayersOfOneNameStayApart) {
  ReferenceNet net;
  // Four channels of 3 x 3 pass through every layer, so a reader tied to the wrong one of two
  // like-named layers would still fit in shape, and only the values would tell.
  const auto input = net.Input("input", {1, 4, 3, 3});
  const auto left = net.Conv(input, 4, {});
  const auto right = net.Activate(net.Conv(input, 4, {.hasBias = true}), ACTIVATION_ReLU);
  const auto sum = net.Sum({left, right});
  net.Output("output", net.Concat({sum, left, input}));

  // Both convolutions, the bias and the sum of two tensors get the same name.
  for (const std::string name : {"block", "input", "output", "Layer#0"}) {
    SCOPED_TRACE(name);
    // Edges go by id, so the new names leave the described net as it was. The opening quote ties
    // each edit to the start of a name: 'Layer#1/ is the convolution before its bias and 'Layer#1'
    // is the Add.
    ExpectComputes(DescribeAsIr(net, net.Weights(), TensorType::F32)
                       .Edited("'Layer#0/", "'" + name + "/")
                       .Edited("'Layer#1/", "'" + name + "/")
                       .Edited("'Layer#1'", "'" + name + "'")
                       .Edited("'Layer#3'", "'" + name + "'"),
                   net);
  }
}

TEST(IrModel, AConstantThatCannotBecomeABiasIsRefused) {
  // The convolution is \"c/conv\", so \"c\" is the name under which a bias could fold. Only the
  // first row breaks that; the others keep the name and break another condition.
  const std::pair<const char*, int (*)(TinyIr&, int conv)> rows[] = {
      {"under a new name", [](TinyIr& ir, int conv) { return ir.Bias("other", conv, 1); }},
      {"after a bias", [](TinyIr& ir, int conv) { return ir.Bias("c", ir.Bias("c", conv, 1), 1); }},
      {"after a fused ReLU",
       [](TinyIr& ir, int conv) { return ir.Bias("c", ir.Add("ReLU", "r", {conv}, kImage), 1); }},
      {"on another kind of layer", [](TinyIr& ir, int) { return ir.Bias("c", ir.input, 1); }},
      {"beside a reader of the plain values",
       [](TinyIr& ir, int conv) {
         // The sum reads the convolution before the bias as well, so folding the bias in would
         // change its second term.
         return ir.Add("Add", "sum", {ir.Bias("c", conv, 1), conv}, kImage);
       }},
      {"with a third term",
       [](TinyIr& ir, int conv) {
         return ir.Add("Add", "c", {conv, ir.Scalar(1), ir.input}, kImage);
       }},
  };
  for (const auto& [name, finish] : rows) {
    TinyIr ir;
    ExpectRefused(ir.Ending(finish(ir, ir.Conv("c/conv", ir.input, 2))), name);
  }
}

TEST(IrModel, AMalformedDescriptionIsRefused) {
  // Ends an input list, so the first match is the port of the convolution's weights. One dim is 12
  // characters long, and substr(12) drops it.
  const std::string weightsPort = "<dim>1</dim><dim>1</dim><dim>1</dim><dim>1</dim></port></input>";
  // An edit meets the first match only: offset='4' is the bias and size='4' is the weight. Offset
  // 5 would end at byte 9 of 8, and 2^63 - 1 overflows once a size is added. The size 4294967300
  // and the id 4294967301 are 2^32 + 4 and 2^32 + 5, which would pass for 4 and 5 if cut to 32
  // bits.
  const struct {
    std::string fault, from, to;
  } rows[] = {
      {"not XML", "</net>", ""},
      {"constant ends outside the blob", "offset='4'", "offset='5'"},
      {"constant starts outside the blob", "offset='4'", "offset='9223372036854775807'"},
      {"negative offset", "offset='4'", "offset='-4'"},
      {"negative size", "size='4'", "size='-4'"},
      {"huge size", "size='4'", "size='4294967300'"},
      {"weights that are no constant", "type='Const'", "type='Convert'"},
      {"port without a connection", "to-layer='5'", "to-layer='50'"},
      {"producer is skipped", "type='ReLU'", "type='Swish'"},
      {"producer is a constant", "from-layer='4'", "from-layer='3'"},
      {"layer reads itself", "from-layer='4'", "from-layer='5'"},
      {"id too large", "</layers>", "<layer id='21474836'/></layers>"},
      {"id wraps around", "id='5'", "id='4294967301'"},
      {"negative id", "</edges>", "<edge from-layer='-1'/></edges>"},
      {"source port too large", "from-port='2'", "from-port='100'"},
      {"target port too large", "</edges>", "<edge to-port='100'/></edges>"},
      {"three weights dims", weightsPort, weightsPort.substr(12)},
      {"four dims for grouped weights", "'Convolution'", "'GroupConvolution'"},
      {"pooling without dims", "type='ReLU'>", "type='MaxPool'><input><port/></input>"},
      {"convolution without ports", "'Convolution'>", "'Convolution'><input/>"},
      {"concatenation without ports", "type='ReLU'>", "type='Concat'><input/>"},
      {"input without dims", "'Parameter'>", "'Parameter'><output/>"},
      {"endless name", "'relu'", "'" + std::string(100000, 'n') + "'"},
      {"endless list", "strides='", "strides='" + std::string(100000, ',')},
      {"endless text", "</net>", "</net>" + std::string(9 << 20, ' ')},
  };
  for (const auto& row : rows) ExpectRefused(ConvBiasRelu().Edited(row.from, row.to), row.fault);
}

TEST(IrModel, SharingAConstantCannotMultiplyTheWeightsWithoutEnd) {
  TinyIr ir;
  // The blob holds these 512 * 512 * 4 bytes once, but a copy for each of the 101 layers would
  // take 101 MiB. A small container could thus ask for far more memory than its own size.
  const int megabyte = ir.Const({512, 512}, Floats(512 * 512));
  int last = ir.input;
  for (int i = 0; i < 101; ++i) last = ir.Add("MatMul", "dense", {last, megabyte}, {1, 512});
  ExpectRefused(ir.Ending(last), "101 MiB");
}

TEST(IrModel, ConstantsGiveTheirWholeValues) {
  // The edit changes the weight's constant, and the 3 at the end of each row is the untouched
  // bias. Six bytes hold one whole f32 and two bytes hold none. Seven bytes from offset 4 run past
  // the blob's eight, but their one whole value ends at 8. An i64 constant gives no weights, so
  // even its offset of 99 is accepted.
  const std::pair<std::string, Floats> rows[] = {
      {"'f32' offset='0' size='6'", {2, 3}},
      {"'f32' offset='0' size='2'", {3}},
      {"'f32' offset=' +4 bytes' size='7'", {3, 3}},
      {"'f16' offset='2' size='3'", {2, 3}},  // The upper half of 2.0f is 2 in half precision.
      {"'i64' offset='99' size='8'", {3}},
  };
  for (const auto& [data, expected] : rows) {
    LoadedModel model(ConvBiasRelu().Edited("'f32' offset='0' size='4'", data));
    EXPECT_EQ(model.FloatWeights(), expected) << data;
    EXPECT_EQ(model.record.weights.count, expected.size()) << data;
  }
}

TEST(IrModel, AListHasAValueForEveryPiece) {
  EXPECT_THAT(ParseIntList(""), ElementsAre(0));
  // Blanks before a number and text after it are dropped, and the empty piece behind the last
  // comma counts as 0.
  EXPECT_THAT(ParseIntList("1, -2x,"), ElementsAre(1, -2, 0));
}

}  // namespace
}  // namespace ns_qim::test
