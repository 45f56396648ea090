// Changed bytes in a protocol buffer mostly break its lengths, or land in the weights. Half of the
// mutations therefore parse the graph and change one thing a graph is made of: an operator, an
// attribute, an extent, an operand, a weight's shape or the operator set, or multiply a node or a
// constant. The graph changed is the model's or any subgraph of it, the branches and bodies of
// control flow.
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Supplied by libFuzzer: changes the bytes in place and returns their new size. It is the fallback
// whenever no structured change is made.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

using Random = std::minstd_rand;

// ChangeOperator draws from these with equal chance. The node keeps its operands and attributes,
// so an operator often meets a number of operands or a set of attributes meant for another.
constexpr const char* kOperators[] = {"Abs",
                                      "Acos",
                                      "Acosh",
                                      "Add",
                                      "AffineGrid",
                                      "And",
                                      "ArgMax",
                                      "ArgMin",
                                      "Asin",
                                      "Asinh",
                                      "Atan",
                                      "Atanh",
                                      "AveragePool",
                                      "BatchNormalization",
                                      "BitwiseAnd",
                                      "BitwiseOr",
                                      "BitwiseXor",
                                      "Cast",
                                      "CastLike",
                                      "Ceil",
                                      "CenterCropPad",
                                      "Clip",
                                      "Col2Im",
                                      "Concat",
                                      "Constant",
                                      "ConstantOfShape",
                                      "Conv",
                                      "ConvInteger",
                                      "ConvTranspose",
                                      "Cosh",
                                      "CumSum",
                                      "DeformConv",
                                      "DepthToSpace",
                                      "Det",
                                      "Div",
                                      "Dropout",
                                      "Einsum",
                                      "DequantizeLinear",
                                      "DynamicQuantizeLinear",
                                      "Elu",
                                      "Equal",
                                      "Erf",
                                      "Exp",
                                      "Expand",
                                      "EyeLike",
                                      "Flatten",
                                      "Floor",
                                      "GRU",
                                      "Gather",
                                      "Gelu",
                                      "GatherElements",
                                      "GatherND",
                                      "Gemm",
                                      "GlobalAveragePool",
                                      "GlobalLpPool",
                                      "GlobalMaxPool",
                                      "Greater",
                                      "GridSample",
                                      "GroupNormalization",
                                      "HardSigmoid",
                                      "HardSwish",
                                      "Hardmax",
                                      "Identity",
                                      "If",
                                      "InstanceNormalization",
                                      "IsInf",
                                      "IsNaN",
                                      "LRN",
                                      "LSTM",
                                      "LayerNormalization",
                                      "LeakyRelu",
                                      "Less",
                                      "Log",
                                      "LogSoftmax",
                                      "LpNormalization",
                                      "LpPool",
                                      "Loop",
                                      "MatMul",
                                      "MatMulInteger",
                                      "Max",
                                      "MaxPool",
                                      "MaxUnpool",
                                      "Mean",
                                      "MeanVarianceNormalization",
                                      "Min",
                                      "Mish",
                                      "Mul",
                                      "Neg",
                                      "Not",
                                      "OneHot",
                                      "Or",
                                      "PRelu",
                                      "Pad",
                                      "Pow",
                                      "QLinearConv",
                                      "QLinearMatMul",
                                      "QuantizeLinear",
                                      "RNN",
                                      "Range",
                                      "Reciprocal",
                                      "ReduceMax",
                                      "ReduceMean",
                                      "ReduceMin",
                                      "ReduceSum",
                                      "Relu",
                                      "Reshape",
                                      "Resize",
                                      "RoiAlign",
                                      "Round",
                                      "Scan",
                                      "ReverseSequence",
                                      "Scatter",
                                      "ScatterElements",
                                      "ScatterND",
                                      "Selu",
                                      "Shape",
                                      "Shrink",
                                      "Sigmoid",
                                      "Sinh",
                                      "Size",
                                      "Slice",
                                      "Softmax",
                                      "Softplus",
                                      "SpaceToDepth",
                                      "Split",
                                      "Sqrt",
                                      "Squeeze",
                                      "Sub",
                                      "Sum",
                                      "Tan",
                                      "Tanh",
                                      "ThresholdedRelu",
                                      "Tile",
                                      "TopK",
                                      "Transpose",
                                      "Trilu",
                                      "Unsqueeze",
                                      "Upsample",
                                      "Where"};

// One pool for the string attributes of many operators: resize and padding modes, directions,
// activations, Einsum equations. A word is drawn without regard to the attribute's name, so many
// land where they have no meaning.
constexpr const char* kWords[] = {"nearest",
                                  "linear",
                                  "cubic",
                                  "constant",
                                  "reflect",
                                  "edge",
                                  "half_pixel",
                                  "align_corners",
                                  "asymmetric",
                                  "pytorch_half_pixel",
                                  "tf_crop_and_resize",
                                  "round_prefer_floor",
                                  "floor",
                                  "ceil",
                                  "NOTSET",
                                  "SAME_UPPER",
                                  "SAME_LOWER",
                                  "VALID",
                                  "forward",
                                  "reverse",
                                  "bidirectional",
                                  "DCR",
                                  "CRD",
                                  "Tanh",
                                  "Sigmoid",
                                  "Relu",
                                  "wrap",
                                  "half_pixel_symmetric",
                                  "not_larger",
                                  "not_smaller",
                                  "none",
                                  "tanh",
                                  "bilinear",
                                  "bicubic",
                                  "zeros",
                                  "border",
                                  "reflection",
                                  "avg",
                                  "max",
                                  "output_half_pixel",
                                  "add",
                                  "mul",
                                  "ij,jk->ik",
                                  "ii->i",
                                  "...ij,...jk",
                                  "bii",
                                  "i,j->",
                                  ""};

// Three values in four are small, 0 to 9, and so have a chance of being a valid axis, extent or
// stride; the rest lie at the edges of common integer ranges, where arithmetic on sizes tends to
// overflow.
int64_t PickValue(Random& random) {
  constexpr int64_t kLimits[] = {-1,        -2,        255,       4096,     65536,
                                 INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN};
  if (random() % 4 == 0) return kLimits[random() % std::size(kLimits)];
  return std::uniform_int_distribution<int64_t>(0, 9)(random);
}

// Points into the field itself, so writing through the result changes the model. An empty field
// gives null, which callers must test, and avoids a modulo by zero.
template <typename Field>
auto* PickFrom(Field& field, Random& random) {
  return field.empty() ? nullptr : field.Mutable(static_cast<int>(random() % field.size()));
}

// The model's graph or one nested in it, each as likely.
onnx::GraphProto& PickGraph(onnx::ModelProto& model, Random& random) {
  std::vector<onnx::GraphProto*> graphs{model.mutable_graph()};
  // The list grows while it is walked, so the loop goes by index and reads the size anew;
  // push_back may invalidate iterators. Graphs appended here are walked in their turn, which
  // reaches any depth of nesting. A main graph with one If node and its two branches gives three
  // entries, each picked one time in three.
  for (size_t i = 0; i < graphs.size(); ++i) {
    for (onnx::NodeProto& node : *graphs[i]->mutable_node()) {
      for (onnx::AttributeProto& attribute : *node.mutable_attribute()) {
        // Asks for the graph and not for the attribute's type, so a graph whose attribute
        // ChangeAttribute has turned into an INT is still found.
        if (attribute.has_g()) graphs.push_back(attribute.mutable_g());
      }
    }
  }
  return *graphs[random() % graphs.size()];
}

void ChangeOperator(onnx::ModelProto& model, Random& random) {
  // A graph without nodes gives null, and the mutation then leaves the model as it was.
  if (auto* node = PickFrom(*PickGraph(model, random).mutable_node(), random)) {
    node->set_op_type(kOperators[random() % std::size(kOperators)]);
  }
}

void ChangeAttribute(onnx::ModelProto& model, Random& random) {
  onnx::NodeProto* node = PickFrom(*PickGraph(model, random).mutable_node(), random);
  onnx::AttributeProto* attribute = node ? PickFrom(*node->mutable_attribute(), random) : nullptr;
  if (!attribute) return;
  // The attribute's declared type decides which field is changed, so that the new value is one a
  // reader of that type would see. An empty INTS list has no element to replace and goes on to the
  // last branch.
  if (attribute->type() == onnx::AttributeProto::INTS && attribute->ints_size() > 0) {
    const int64_t value = PickValue(random);
    // One time in four the list grows by a value, so that its length stops matching the rank it
    // was written for; otherwise one element is replaced.
    if (random() % 4 == 0) {
      attribute->add_ints(value);
    } else {
      attribute->set_ints(static_cast<int>(random() % attribute->ints_size()), value);
    }
  } else if (attribute->type() == onnx::AttributeProto::FLOAT) {
    // Gives fractions as well as whole numbers: 0 to 9 become 0 to 2.25 in steps of 0.25, and the
    // limits become large magnitudes.
    attribute->set_f(static_cast<float>(PickValue(random)) / 4);
  } else if (attribute->type() == onnx::AttributeProto::STRING) {
    attribute->set_s(kWords[random() % std::size(kWords)]);
  } else if (attribute->type() != onnx::AttributeProto::GRAPH || random() % 4 == 0) {
    // Reached by the remaining types, an empty INTS list among them. A graph comes here only one
    // time in four, as an attribute that is no longer a graph cuts off a branch or body. Only the
    // type and the integer are written; the former value stays in its own field.
    attribute->set_type(onnx::AttributeProto::INT);
    attribute->set_i(PickValue(random));
  }
}

void ChangeExtent(onnx::ModelProto& model, Random& random) {
  onnx::GraphProto& graph = PickGraph(model, random);
  // Changes only what the graph declares about an input or output. The nodes are left alone, so
  // the declared shape may contradict what they compute.
  auto& side = random() % 2 ? *graph.mutable_input() : *graph.mutable_output();
  onnx::ValueInfoProto* value = PickFrom(side, random);
  if (!value) return;
  // The mutable accessors create what is missing, so a value with no type becomes a tensor without
  // extents. The kinds of type share a oneof, so a sequence or a map is replaced by a tensor as
  // well.
  auto& dimensions = *value->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim();
  // Three times in four an existing extent becomes 1 to 16, which also replaces a symbolic one,
  // since name and number share a oneof. Otherwise, or when there is no extent, one of 1 to 4 is
  // appended and the rank rises.
  if (auto* dimension = PickFrom(dimensions, random); dimension && random() % 4) {
    dimension->set_dim_value(1 + random() % 16);
  } else {
    dimensions.Add()->set_dim_value(1 + random() % 4);
  }
}

// Any value of the graph, or an absent operand.
std::string PickName(const onnx::GraphProto& graph, Random& random) {
  // The empty string, ONNX's mark for an operand left out, comes first and keeps the list from
  // ever being empty, so the modulo below is defined. A name that is both an input and an
  // initializer is listed twice and is twice as likely.
  std::vector<std::string> names{""};
  for (const auto& input : graph.input()) names.push_back(input.name());
  for (const auto& weight : graph.initializer()) names.push_back(weight.name());
  for (const auto& node : graph.node())
    names.insert(names.end(), node.output().begin(), node.output().end());
  return names[random() % names.size()];
}

// In a subgraph the name may be one of the graph around it, or one of no scope at all.
void RewireOperand(onnx::ModelProto& model, Random& random) {
  onnx::GraphProto& graph = PickGraph(model, random);
  onnx::NodeProto* node = PickFrom(*graph.mutable_node(), random);
  if (!node) return;
  // One time in four the names come from a graph picked afresh, which may turn out to be the same
  // one. Outputs of later nodes, and of this node itself, are candidates too, so the result can
  // hold a cycle or a read ahead of its producer.
  const std::string name = PickName(random() % 4 ? graph : PickGraph(model, random), random);
  // Replaces an operand three times in four. Otherwise, or when the node has none, the name is
  // appended, which tries operators with more operands than they expect.
  if (std::string* operand = PickFrom(*node->mutable_input(), random); operand && random() % 4) {
    *operand = name;
  } else {
    node->add_input(name);
  }
}

void ChangeWeights(onnx::ModelProto& model, Random& random) {
  onnx::TensorProto* weight = PickFrom(*PickGraph(model, random).mutable_initializer(), random);
  if (!weight) return;
  // Changes the type one time in three and otherwise one extent. The weight's data stays as it is,
  // so the size that the header implies may no longer match the data. A scalar has no extent, and
  // is then left unchanged.
  if (random() % 3 == 0) {
    weight->set_data_type(static_cast<int32_t>(random() % 23));
  } else if (int64_t* extent = PickFrom(*weight->mutable_dims(), random)) {
    *extent = PickValue(random);
  }
}

void ChangeOpset(onnx::ModelProto& model, Random& random) {
  // With several operator sets imported, one is picked whatever its domain; with none, the model
  // stays as it was.
  if (auto* opset = PickFrom(*model.mutable_opset_import(), random)) {
    // A little past the runtime's newest opset, whose refusals are exercised too.
    opset->set_version(static_cast<int64_t>(random() % 24));
  }
}

void RemoveNode(onnx::ModelProto& model, Random& random) {
  auto& nodes = *PickGraph(model, random).mutable_node();
  // Nodes that read the removed node's outputs keep their operands, which then may name a value
  // that nothing produces.
  if (!nodes.empty()) nodes.DeleteSubrange(static_cast<int>(random() % nodes.size()), 1);
}

// Bytes by which the model may grow in this mutation: what a longer result would take is spent
// for nothing, and copies of a node with subgraphs can take gigabytes.
size_t room = 0;

// How many copies of `bytes` each a multiplied node or constant gets: from a few to past what a
// load may take, so that the limits on nodes and on memory, and the cost of passes over many of
// them, are met; never more than the room allows.
int PickCopies(Random& random, size_t bytes) {
  constexpr int kCopies[] = {2, 16, 256, 4096, 70000};
  // For a room of 1,000,000 bytes and a node of 100, 10,000 copies fit: the four smaller choices
  // stand and 70000 is cut to 10,000. With no room the answer is 0. The max keeps an empty
  // message, which takes 0 bytes, from dividing by zero.
  const size_t fit = room / std::max<size_t>(bytes, 1);
  return static_cast<int>(std::min<size_t>(kCopies[random() % std::size(kCopies)], fit));
}

// Copies of one node under fresh output names: side by side on the same operands, a fan that a
// later node may gather, or each reading the one before, a chain.
void MultiplyNode(onnx::ModelProto& model, Random& random) {
  auto& nodes = *PickGraph(model, random).mutable_node();
  if (nodes.empty()) return;
  const int picked = static_cast<int>(random() % nodes.size());
  const bool chain = random() % 2 == 0;
  const onnx::NodeProto original = nodes.Get(picked);
  // The size includes any subgraphs of the node. It leaves out the longer names and the framing of
  // each copy, so the mutator still has to check the final size.
  const int copies = PickCopies(random, original.ByteSizeLong());
  std::vector<onnx::NodeProto> added;
  // previous points into this vector while it is being filled. The reservation keeps emplace_back
  // from moving the elements and leaving that pointer dangling.
  added.reserve(static_cast<size_t>(copies));
  const onnx::NodeProto* previous = &original;
  for (int i = 0; i < copies; ++i) {
    onnx::NodeProto& copy = added.emplace_back(original);
    for (std::string& output : *copy.mutable_output()) {
      // Every copy starts from the original, so suffixes do not pile up: x gives x.0, x.1 and so
      // on. An empty name stands for an output left out and has to stay empty. Names inside the
      // node's subgraphs are not changed.
      if (!output.empty()) output += "." + std::to_string(i);
    }
    // Only the first operand is linked; the others stay shared with the original. For a node that
    // reads a and gives x, the copy x.0 reads x and x.1 reads x.0. Nodes without an input or an
    // output cannot be linked and stay side by side.
    if (chain && copy.input_size() > 0 && previous->output_size() > 0) {
      copy.set_input(0, previous->output(0));
    }
    previous = &copy;
  }
  // Right after the node they copy, so that what the copies read is produced before them.
  const int before = nodes.size();
  for (onnx::NodeProto& copy : added) *nodes.Add() = std::move(copy);
  // The copies were appended at the end, and the rotation brings them forward. With nodes A B C, A
  // picked and two copies, A B C A0 A1 becomes A A0 A1 B C. It works on the field's pointers, so
  // no message is copied. With no copies the middle is the end and nothing moves.
  std::rotate(nodes.pointer_begin() + picked + 1, nodes.pointer_begin() + before,
              nodes.pointer_end());
}

// Copies of one constant under fresh names, which nothing reads.
void MultiplyConstant(onnx::ModelProto& model, Random& random) {
  auto& constants = *PickGraph(model, random).mutable_initializer();
  if (constants.empty()) return;
  const onnx::TensorProto original = constants.Get(static_cast<int>(random() % constants.size()));
  // The size includes the constant's data, so a large one gets few copies: with 1 MiB of room and
  // 300 KiB for each, three fit, and every choice above 2 is cut to 3.
  const int copies = PickCopies(random, original.ByteSizeLong());
  for (int i = 0; i < copies; ++i) {
    onnx::TensorProto& copy = *constants.Add() = original;
    // Initializers have to differ in name within a graph, so w gives w.0, w.1 and so on.
    copy.set_name(original.name() + "." + std::to_string(i));
  }
}

using Mutation = void (*)(onnx::ModelProto&, Random&);
// Drawn with equal chance from ten entries. ChangeAttribute stands here twice and so gets two
// mutations in ten, the others one each.
constexpr Mutation kMutations[] = {ChangeOperator, ChangeAttribute, ChangeAttribute, ChangeExtent,
                                   RewireOperand,  ChangeWeights,   ChangeOpset,     RemoveNode,
                                   MultiplyNode,   MultiplyConstant};

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned seed) {
  // All choices made here come from this seed, so the same input and seed repeat the same
  // structured mutation.
  Random random(seed);
  onnx::ModelProto model;
  // The coin comes first, so that half of the calls skip the cost of parsing. The size is tested
  // before the cast to the int that ParseFromArray takes.
  if (random() % 2 == 0 || size > INT32_MAX ||
      !model.ParseFromArray(data, static_cast<int>(size))) {
    return LLVMFuzzerMutate(data, size, maxSize);
  }
  // Has to be set before the mutation runs, as PickCopies reads it. The comparison keeps the
  // unsigned subtraction from wrapping round to a huge room.
  room = maxSize > size ? maxSize - size : 0;
  kMutations[random() % std::size(kMutations)](model, random);
  const std::string bytes = model.SerializeAsString();
  // The data has not been touched up to here, so the fallback still works on the input's own
  // bytes. Past this test the result fits the buffer, which holds maxSize bytes even when the
  // input is shorter.
  if (bytes.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::copy(bytes.begin(), bytes.end(), data);
  return bytes.size();
}
