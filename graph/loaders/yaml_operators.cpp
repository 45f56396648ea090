/*
 * Translates one YAML node into one layer of the graph. TranslateOperator looks up the node's
 * op_type in kTranslators and calls the function found there, which reads the node's keys through
 * the small accessors and returns a Translation: a layer, or a refusal code for a node that cannot
 * be represented. The layer joins the graph only if there is no refusal. Layers are tied together
 * by tensor names, not by pointers.
 */
#include "graph/loaders/yaml_operators.h"

#include <cmath>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ns_qim {
namespace {

constexpr ErrorCode kUnknownOperator = Code(0xFECAFFBC);
constexpr ErrorCode kUnsupportedFlatten = Code(0xFF2EFFBC);
constexpr ErrorCode kScaledGemm = Code(0xFF17FFBC);
constexpr ErrorCode kPoolInputNotAnImage = Code(0xFF0AFFBC);

using YAML::Node;

// A missing key gives an invalid node, on which as() throws, so these accessors need no checks and
// their callers get no defaults.
std::string Text(const Node& node, const char* key) { return node[key].as<std::string>(); }
int32_t Int(const Node& node, const char* key) { return node[key].as<int32_t>(); }
bool Bool(const Node& node, const char* key) { return node[key].as<bool>(); }
std::vector<int32_t> IntList(const Node& node, const char* key) {
  return node[key].as<std::vector<int32_t>>();
}

// The library's own conversion follows the host's locale, where the decimal mark may be a comma. It
// is left with the special values and the errors.
float Float(const Node& node, const char* key) {
  std::istringstream stream(Text(node, key));
  stream.imbue(std::locale::classic());
  float value = 0;
  // The number counts only if the stream was read to its end: "0.5" is taken at once, while "0.5x"
  // stops at the x and ".inf" yields no number. Both of those go to the library, which throws for
  // the former and accepts the latter.
  return stream >> std::noskipws >> value && stream.eof() ? value : node[key].as<float>();
}

// Only the first input and the first output are looked at; Concat and the elementwise operators
// take the whole input list through InNames.
std::string InName(const Node& node) { return Text(node["inputs"][0], "name"); }
Shape InShape(const Node& node) { return IntList(node["inputs"][0], "shape"); }
std::string OutName(const Node& node) { return Text(node["outputs"][0], "name"); }
Shape OutShape(const Node& node) { return IntList(node["outputs"][0], "shape"); }

std::vector<std::string> InNames(const Node& node) {
  std::vector<std::string> names;
  for (const Node& input : node["inputs"]) names.push_back(Text(input, "name"));
  return names;
}

// A layer with one input and a shape on either side.
template <typename Kind, typename... Args>
std::unique_ptr<Kind> MakeShaped(const Node& node, Args&&... args) {
  return std::make_unique<Kind>(OutName(node), InName(node), InShape(node), OutShape(node),
                                std::forward<Args>(args)...);
}

// The layer is made first so that a missing key is reported ahead of a refusal.
struct Translation {
  std::unique_ptr<Layer> layer;
  ErrorCode refusal = kSuccess;
};

template <ActivationType activation>
Translation Activation(const Node& node) {
  // Running in place is requested without knowing who else reads the input. The YAML loader calls
  // ProtectSharedBuffers once the graph is complete.
  return {std::make_unique<ActivationLayer>(
      OutName(node), InName(node), OutShape(node),
      ActivationParams{.activationType = activation, .inPlace = true})};
}

template <typename Kind>
Translation Elementwise(const Node& node) {
  return {std::make_unique<Kind>(OutName(node), InNames(node), OutShape(node))};
}

Translation Cast(const Node& node) {
  // Any target other than UINT8 gives 0, so an unexpected type is not refused.
  return {std::make_unique<CastLayer>(OutName(node), InName(node), InShape(node),
                                      Text(node, "to") == "UINT8" ? 1 : 0)};
}

Translation Clip(const Node& node) {
  return {std::make_unique<ClipLayer>(OutName(node), InName(node), InShape(node),
                                      Float(node, "min"), Float(node, "max"))};
}

Translation Concat(const Node& node) {
  std::vector<Shape> shapes;
  // Kept in the order of InNames, so that each shape belongs to the name at the same index.
  for (const Node& input : node["inputs"]) shapes.push_back(IntList(input, "shape"));
  return {std::make_unique<ConcatLayer>(OutName(node), InNames(node), std::move(shapes),
                                        Int(node, "axis"))};
}

Translation Conv(const Node& node) {
  Conv2dParams params;
  params.hasBias = Bool(node, "has_bias");
  params.dilations = IntList(node, "dilations");
  params.kernel = IntList(node, "kernel_shape");
  params.pads = IntList(node, "pads");
  params.strides = IntList(node, "strides");
  params.groups = Int(node, "group");
  return {MakeShaped<Conv2dLayer>(node, std::move(params))};
}

Translation DepthToSpace(const Node& node) {
  return {MakeShaped<DepthToSpaceLayer>(node, Int(node, "blocksize"), Text(node, "mode") == "CRD")};
}

Translation Flatten(const Node& node) {
  // Axis 1 passes at any rank, and any axis passes at rank 4: axis 2 is accepted for {1, 8, 4, 4}
  // but refused for {1, 8, 16}.
  const bool supported = Int(node, "axis") == 1 || InShape(node).size() == 4;
  return {MakeShaped<ReshapeLayer>(node, LAYOUT_NCHW, LAYOUT_NC),
          supported ? kSuccess : kUnsupportedFlatten};
}

// 1.0005 passes and 1.01 does not. A NaN fails the comparison and so is not near one.
bool IsNearOne(float value) { return std::fabs(value - 1.0f) < 0.001f; }

Translation Gemm(const Node& node) {
  const float alpha = Float(node, "alpha");
  const float beta = Float(node, "beta");
  Int(node, "transB");  // Required, yet stored models rely on its value having no effect.
  // The layer is given neither factor, so a scaled product is refused rather than computed without
  // its scale.
  return {MakeShaped<FullyConnectedLayer>(node, Bool(node, "has_bias")),
          IsNearOne(alpha) && IsNearOne(beta) ? kSuccess : kScaledGemm};
}

Translation GlobalAveragePool(const Node& node) {
  auto layer = MakeShaped<PoolingLayer>(node, PoolingParams{.padsBegin = {0, 0, 0, 0},
                                                            .padsEnd = {0, 0, 0, 0},
                                                            .poolingType = POOLING_GlobalAverage});
  // Has to precede the reads of elements 2 and 3 below. An input of {1, 64, 7, 9} then gets a 7 by
  // 9 kernel, the whole plane.
  if (layer->inShape.size() != 4) return {nullptr, kPoolInputNotAnImage};
  layer->kernel = {layer->inShape[2], layer->inShape[3]};
  return {std::move(layer)};
}

Translation Pad(const Node& node) {
  PaddingParams params;
  params.startPadding = IntList(node, "start_padding");
  params.endPadding = IntList(node, "end_padding");
  params.edgeMode = Text(node, "mode") == "edge";
  return {MakeShaped<PaddingLayer>(node, std::move(params))};
}

Translation Resize(const Node& node) {
  Text(node, "mode");  // Required, although linear is the only mode that a layer can have.
  return {MakeShaped<ResampleLayer>(node, ResampleLayer::kLinear)};
}

// Names are compared exactly, case included, and an operator without an entry here is unknown.
constexpr std::pair<std::string_view, Translation (*)(const Node&)> kTranslators[] = {
    {"Add", Elementwise<SumLayer>},
    {"Cast", Cast},
    {"Clip", Clip},
    {"Concat", Concat},
    {"Conv", Conv},
    {"DepthToSpace", DepthToSpace},
    {"Flatten", Flatten},
    {"Gemm", Gemm},
    {"GlobalAveragePool", GlobalAveragePool},
    {"Mul", Elementwise<MulLayer>},
    {"Pad", Pad},
    {"PRelu", Activation<ACTIVATION_PRelu>},
    {"Resize", Resize},
    {"Tanh", Activation<ACTIVATION_Tanh>},
};

}  // namespace

ErrorCode TranslateOperator(const Node& node, NetDescriptor& graph) {
  const std::string type = Text(node, "op_type");
  for (const auto& [name, translate] : kTranslators) {
    if (name != type) continue;
    Translation translation = translate(node);
    // If translate throws, this is never reached, so the failed node leaves nothing in the graph.
    if (!Failed(translation.refusal)) graph.AddLayer(std::move(translation.layer));
    return translation.refusal;
  }
  return kUnknownOperator;
}

}  // namespace ns_qim
