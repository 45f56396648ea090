#include "runtime/convolution_folds.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ns_qim::runtime {
namespace {

// An INT attribute's value, the fallback where it is absent, or nothing where it is another kind.
std::optional<int64_t> IntOf(const GraphNode& node, std::string_view name, int64_t fallback) {
  const Attribute* attribute = node.FindAttribute(name);
  if (!attribute) return fallback;
  if (attribute->kind != Attribute::Kind::INT) return std::nullopt;
  return attribute->i;
}

bool IsString(const GraphNode& node, std::string_view name, std::string_view expected,
              bool absentMatches) {
  const Attribute* attribute = node.FindAttribute(name);
  if (!attribute) return absentMatches;
  return attribute->kind == Attribute::Kind::STRING && attribute->s == expected;
}

// A node's explicit pads, begins then ends of each spatial axis: zeros where it has none.
std::optional<std::vector<int64_t>> PadsOf(const GraphNode& node, size_t spatialAxes) {
  const Attribute* attribute = node.FindAttribute("pads");
  if (!attribute) return std::vector<int64_t>(2 * spatialAxes, 0);
  if (attribute->kind != Attribute::Kind::INTS || attribute->ints.size() != 2 * spatialAxes) {
    return std::nullopt;
  }
  return attribute->ints;
}

void SetPads(GraphNode& node, std::vector<int64_t> pads) {
  for (auto& [key, value] : node.attributes) {
    if (key == "pads") {
      value.ints = std::move(pads);
      return;
    }
  }
  Attribute attribute;
  attribute.kind = Attribute::Kind::INTS;
  attribute.ints = std::move(pads);
  node.attributes.emplace_back("pads", std::move(attribute));
}

// One pass in the order of the nodes. A node that folds into a convolution before it hands its
// output to that convolution, so a chain of them (normalisation, then scale, then shift) folds
// into the one convolution; a padding before a node is looked up from that node. Every lookup is
// by value number, so the pass stays linear in the graph.
class Folds {
 public:
  explicit Folds(ImportedGraph& graph)
      : graph(graph),
        readers(graph.valueNames.size()),
        producer(graph.valueNames.size(), kAbsent),
        constantAt(graph.valueNames.size(), kAbsent),
        released(graph.valueNames.size()),
        removed(graph.nodes.size()) {
    for (size_t k = 0; k < graph.constants.size(); ++k) {
      constantAt[graph.constants[k].first] = static_cast<int32_t>(k);
    }
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
      for (const int32_t input : graph.nodes[i].inputs) {
        if (input != kAbsent) ++readers[input];
      }
      for (const int32_t output : graph.nodes[i].outputs) {
        producer[output] = static_cast<int32_t>(i);
      }
    }
    for (const int32_t output : graph.outputs) ++readers[output];
  }

  void Apply() {
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
      FoldPaddingInto(i);
      FoldScaleInto(i);
      FoldIntoProducer(i);
    }
    Compact();
  }

 private:
  const Tensor* Constant(int32_t value) const {
    if (value == kAbsent || constantAt[value] == kAbsent) return nullptr;
    return &graph.constants[constantAt[value]].second;
  }

  const Tensor* FloatConstant(int32_t value) const {
    const Tensor* tensor = Constant(value);
    return tensor && tensor->type == DataType::FLOAT ? tensor : nullptr;
  }

  // The producer of `value` where it is one of `opTypes`, `value` is its only output and nothing
  // else reads it.
  GraphNode* SoleProducer(int32_t value, std::initializer_list<std::string_view> opTypes) {
    if (value == kAbsent || producer[value] == kAbsent || readers[value] != 1) return nullptr;
    GraphNode& node = graph.nodes[producer[value]];
    if (node.outputs.size() != 1 ||
        std::ranges::find(opTypes, std::string_view(node.opType)) == opTypes.end()) {
      return nullptr;
    }
    return &node;
  }

  // ---- A per-channel y * scale + shift after a convolution.

  // The output channels of a convolution whose weights and bias are constants, or 0 where the
  // rule cannot rewrite them.
  int64_t OutputChannels(const GraphNode& conv) const {
    if (conv.inputs.size() < 2 || conv.inputs.size() > 3) return 0;
    const Tensor* weights = FloatConstant(conv.inputs[1]);
    const std::optional<int64_t> group = IntOf(conv, "group", 1);
    if (!weights || weights->shape.size() < 3 || !group || *group < 1 ||
        weights->shape[0] % *group != 0) {
      return 0;
    }
    // A transposed convolution's weights are (in, out / group, kernel...).
    const int64_t channels = conv.opType == "Conv" ? weights->shape[0] : weights->shape[1] * *group;
    if (conv.inputs.size() == 3 && conv.inputs[2] != kAbsent) {
      const Tensor* bias = FloatConstant(conv.inputs[2]);
      if (!bias || bias->shape.size() != 1 || bias->shape[0] != channels) return 0;
    }
    return channels;
  }

  void FoldIntoProducer(size_t at) {
    GraphNode& node = graph.nodes[at];
    if (node.outputs.size() != 1 || node.inputs.empty()) return;
    for (size_t operand = 0; operand < node.inputs.size(); ++operand) {
      GraphNode* conv = SoleProducer(node.inputs[operand], {"Conv", "ConvTranspose"});
      if (!conv) continue;
      const int64_t channels = OutputChannels(*conv);
      if (channels == 0) continue;
      std::vector<double> scale;
      std::vector<double> shift;
      if (!Affine(node, operand, channels, conv->inputs[1], scale, shift)) continue;
      Rescale(*conv, scale, shift);
      for (size_t k = 0; k < node.inputs.size(); ++k) {
        if (k != operand) Release(node.inputs[k]);
      }
      conv->outputs[0] = node.outputs[0];
      producer[node.outputs[0]] = producer[node.inputs[operand]];
      removed[at] = true;
      return;
    }
  }

  // Where `node`, reading a convolution's output at `operand`, computes y * scale + shift with
  // one scale and shift per output channel.
  bool Affine(const GraphNode& node, size_t operand, int64_t channels, int32_t weights,
              std::vector<double>& scale, std::vector<double>& shift) const {
    scale.assign(channels, 1.0);
    shift.assign(channels, 0.0);
    if (node.opType == "BatchNormalization") {
      return operand == 0 && Normalization(node, channels, scale, shift);
    }
    if ((node.opType != "Mul" && node.opType != "Add") || node.inputs.size() != 2) return false;
    const Tensor* other = FloatConstant(node.inputs[1 - operand]);
    const size_t rank = Constant(weights)->shape.size();
    if (!other || !PerChannel(*other, rank, channels)) return false;
    const float* values = other->Data<float>();
    const bool oneValue = other->Count() == 1;
    std::vector<double>& target = node.opType == "Mul" ? scale : shift;
    for (int64_t m = 0; m < channels; ++m) target[m] = values[oneValue ? 0 : m];
    return true;
  }

  // Whether a constant broadcast against an output of `rank` axes varies at most along the
  // channels, and leaves the output's shape as it is.
  static bool PerChannel(const Tensor& constant, size_t rank, int64_t channels) {
    const size_t axes = constant.shape.size();
    if (axes > rank) return false;
    for (size_t k = 0; k < axes; ++k) {
      const size_t axis = rank - axes + k;
      const int64_t extent = constant.shape[k];
      if (extent != 1 && (axis != 1 || extent != channels)) return false;
    }
    return true;
  }

  // Inference normalisation with the graph's statistics: scale / sqrt(var + eps) per channel.
  bool Normalization(const GraphNode& node, int64_t channels, std::vector<double>& scale,
                     std::vector<double>& shift) const {
    if (node.inputs.size() != 5 || IntOf(node, "training_mode", 0) != 0 ||
        IntOf(node, "spatial", 1) != 1) {
      return false;
    }
    const Tensor* parameters[4];
    for (size_t k = 0; k < 4; ++k) {
      parameters[k] = FloatConstant(node.inputs[k + 1]);
      if (!parameters[k] || parameters[k]->shape.size() != 1 ||
          parameters[k]->shape[0] != channels) {
        return false;
      }
    }
    const Attribute* epsilon = node.FindAttribute("epsilon");
    if (epsilon && epsilon->kind != Attribute::Kind::FLOAT) return false;
    const double eps = epsilon ? epsilon->f : 1e-5f;
    const float* gamma = parameters[0]->Data<float>();
    const float* beta = parameters[1]->Data<float>();
    const float* mean = parameters[2]->Data<float>();
    const float* variance = parameters[3]->Data<float>();
    for (int64_t m = 0; m < channels; ++m) {
      scale[m] = gamma[m] / std::sqrt(static_cast<double>(variance[m]) + eps);
      shift[m] = beta[m] - mean[m] * scale[m];
    }
    return true;
  }

  // New weights and bias for the convolution followed by the per-channel affine map, each
  // computed in double and rounded once. The old ones stay where something else reads them.
  void Rescale(GraphNode& conv, std::span<const double> scale, std::span<const double> shift) {
    const int64_t channels = static_cast<int64_t>(scale.size());
    // Weights that only this convolution reads are scaled where they lie, not copied first.
    const int32_t given = conv.inputs[1];
    Tensor weights;
    if (readers[given] == 1) {
      weights = std::move(graph.constants[constantAt[given]].second);
      graph.bytes -= static_cast<int64_t>(weights.bytes.size());  // AddConstant counts them again.
    } else {
      weights = *Constant(given);
    }
    const Shape& shape = weights.shape;
    const int64_t taps = ElementCount(std::span(shape).subspan(2));
    const int64_t group = IntOf(conv, "group", 1).value_or(1);
    float* w = weights.Data<float>();
    // A Conv's weights are (M, C / group, taps...), a ConvTranspose's (C, M / group, taps...):
    // each run of taps, or of a Conv's whole filter, belongs to one output channel.
    const bool transposed = conv.opType == "ConvTranspose";
    const int64_t perGroup = shape[1];
    const int64_t run = transposed ? taps : perGroup * taps;
    for (int64_t r = 0; r * run < weights.Count(); ++r) {
      const int64_t m =
          transposed ? r / perGroup / (shape[0] / group) * perGroup + r % perGroup : r;
      for (float* e = w + r * run; e < w + (r + 1) * run; ++e) {
        *e = static_cast<float>(*e * scale[m]);
      }
    }
    Tensor bias(DataType::FLOAT, {channels});
    const Tensor* old = conv.inputs.size() == 3 ? Constant(conv.inputs[2]) : nullptr;
    for (int64_t m = 0; m < channels; ++m) {
      const double b = old ? old->Data<float>()[m] : 0.0;
      bias.Data<float>()[m] = static_cast<float>(b * scale[m] + shift[m]);
    }
    // A copy: adding the constants below grows the table of names.
    const std::string name = graph.valueNames[conv.outputs[0]];
    Release(conv.inputs[1]);
    if (conv.inputs.size() == 3) Release(conv.inputs[2]);
    conv.inputs.resize(3);
    conv.inputs[1] = AddConstant(name + " folded weights", std::move(weights));
    conv.inputs[2] = AddConstant(name + " folded bias", std::move(bias));
  }

  int32_t AddConstant(std::string name, Tensor tensor) {
    const auto value = static_cast<int32_t>(graph.valueNames.size());
    graph.bytes += static_cast<int64_t>(tensor.bytes.size());
    graph.valueNames.push_back(std::move(name));
    readers.push_back(1);
    producer.push_back(kAbsent);
    constantAt.push_back(static_cast<int32_t>(graph.constants.size()));
    released.push_back(false);
    graph.constants.emplace_back(value, std::move(tensor));
    return value;
  }

  // A node stops reading `value`; a constant that nothing reads any more is dropped at the end.
  void Release(int32_t value) {
    if (value == kAbsent) return;
    --readers[value];
    released[value] = true;
  }

  // ---- One constant factor for every input of a convolution.

  // x * k before Conv(x, W) is Conv(x, k W): the zeros of the padding stay zeros when scaled, so
  // this holds at the borders too. Only a factor of one element and rank 0 or 1 qualifies, since
  // it can neither change the shape of x by broadcasting nor differ between channels.
  void FoldScaleInto(size_t at) {
    GraphNode& conv = graph.nodes[at];
    if (conv.opType != "Conv" || conv.inputs.size() < 2 || conv.inputs.size() > 3) return;
    const Tensor* weights = FloatConstant(conv.inputs[1]);
    GraphNode* mul = SoleProducer(conv.inputs[0], {"Mul"});
    if (!weights || !mul || mul->inputs.size() != 2) return;
    for (size_t operand = 0; operand < 2; ++operand) {
      const Tensor* factor = FloatConstant(mul->inputs[1 - operand]);
      if (!factor || factor->Count() != 1 || factor->shape.size() > 1 ||
          Constant(mul->inputs[operand])) {
        continue;
      }
      const double k = factor->Data<float>()[0];
      Tensor scaled = *weights;
      for (float* w = scaled.Data<float>(); w < scaled.Data<float>() + scaled.Count(); ++w) {
        *w = static_cast<float>(*w * k);
      }
      const std::string name = graph.valueNames[conv.inputs[1]] + " scaled";
      Release(conv.inputs[1]);
      Release(mul->inputs[1 - operand]);
      conv.inputs[1] = AddConstant(name, std::move(scaled));
      conv.inputs[0] = mul->inputs[operand];
      removed[producer[mul->outputs[0]]] = true;
      return;
    }
  }

  // ---- A zero padding before a convolution or an average that counts padding.

  void FoldPaddingInto(size_t at) {
    GraphNode& node = graph.nodes[at];
    if (node.inputs.empty()) return;
    const size_t rank = PaddedRank(node);
    if (rank < 3) return;
    GraphNode* pad = SoleProducer(node.inputs[0], {"Pad"});
    if (!pad) return;
    const std::optional<std::vector<int64_t>> amounts = ZeroPadding(*pad);
    std::optional<std::vector<int64_t>> pads = PadsOf(node, rank - 2);
    if (!amounts || amounts->size() != 2 * rank || !pads) return;
    const std::vector<int64_t>& added = *amounts;
    if (added[0] != 0 || added[1] != 0 || added[rank] != 0 || added[rank + 1] != 0) return;
    for (size_t axis = 0; axis + 2 < rank; ++axis) {
      (*pads)[axis] += added[axis + 2];
      (*pads)[rank - 2 + axis] += added[rank + axis + 2];
    }
    if (node.opType == "AveragePool" && !InsideWindow(node, *pads)) return;
    SetPads(node, std::move(*pads));
    for (size_t k = 1; k < pad->inputs.size(); ++k) Release(pad->inputs[k]);
    node.inputs[0] = pad->inputs[0];
    removed[producer[pad->outputs[0]]] = true;
  }

  // The rank of the first operand of a node that takes zeros at its borders as explicit pads, or
  // 0 where the node is not one. A maximum would see the zeros where every value is negative;
  // an average that leaves padding out of its count would divide by less.
  size_t PaddedRank(const GraphNode& node) const {
    if (!IsString(node, "auto_pad", "NOTSET", true)) return 0;
    if (node.opType == "AveragePool") {
      const Attribute* kernel = node.FindAttribute("kernel_shape");
      if (IntOf(node, "count_include_pad", 0) != 1 || IntOf(node, "ceil_mode", 0) != 0 || !kernel ||
          kernel->kind != Attribute::Kind::INTS) {
        return 0;
      }
      return kernel->ints.size() + 2;
    }
    if (node.opType != "Conv" || node.inputs.size() < 2) return 0;
    if (const Tensor* weights = Constant(node.inputs[1])) return weights->shape.size();
    const Attribute* kernel = node.FindAttribute("kernel_shape");
    return kernel && kernel->kind == Attribute::Kind::INTS ? kernel->ints.size() + 2 : 0;
  }

  // Whether every pad of a pooling stays narrower than its window, without which some windows
  // would see nothing of the input and the pooling is refused.
  static bool InsideWindow(const GraphNode& pool, const std::vector<int64_t>& pads) {
    const std::vector<int64_t>& kernel = pool.FindAttribute("kernel_shape")->ints;
    const Attribute* dilations = pool.FindAttribute("dilations");
    if (dilations &&
        (dilations->kind != Attribute::Kind::INTS || dilations->ints.size() != kernel.size())) {
      return false;
    }
    for (size_t axis = 0; axis < kernel.size(); ++axis) {
      const int64_t dilation = dilations ? dilations->ints[axis] : 1;
      const int64_t extent = (kernel[axis] - 1) * dilation + 1;
      if (pads[axis] >= extent || pads[kernel.size() + axis] >= extent) return false;
    }
    return true;
  }

  // The begins and ends that a Pad adds, where it adds zeros by constants and takes nothing
  // away; nothing otherwise.
  std::optional<std::vector<int64_t>> ZeroPadding(const GraphNode& pad) const {
    if (!IsString(pad, "mode", "constant", true)) return std::nullopt;
    std::vector<int64_t> amounts;
    if (graph.opset < 11) {
      const Attribute* pads = pad.FindAttribute("pads");
      const Attribute* value = pad.FindAttribute("value");
      if (!pads || pads->kind != Attribute::Kind::INTS || pad.inputs.size() != 1 ||
          (value && (value->kind != Attribute::Kind::FLOAT || value->f != 0.0f))) {
        return std::nullopt;
      }
      amounts = pads->ints;
    } else {
      // From 18 a fourth operand names the axes, which the rule leaves alone.
      if (pad.inputs.size() < 2 || pad.inputs.size() > 3) return std::nullopt;
      const Tensor* pads = Constant(pad.inputs[1]);
      if (!pads || pads->type != DataType::INT64 || pads->shape.size() != 1) return std::nullopt;
      amounts.assign(pads->Data<int64_t>(), pads->Data<int64_t>() + pads->Count());
      if (pad.inputs.size() == 3 && pad.inputs[2] != kAbsent) {
        const Tensor* value = FloatConstant(pad.inputs[2]);
        if (!value || value->Count() != 1 || value->Data<float>()[0] != 0.0f) return std::nullopt;
      }
    }
    if (std::ranges::any_of(amounts, [](int64_t amount) { return amount < 0; })) {
      return std::nullopt;
    }
    return amounts;
  }

  // Leaves each folded node as the import leaves a Constant node, without operands or results,
  // so that the numbers of the nodes in a refusal stay those of the file; drops the constants
  // that only the folded nodes read.
  void Compact() {
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
      if (!removed[i]) continue;
      GraphNode& node = graph.nodes[i];
      node.opType = "Constant";
      node.inputs.clear();
      node.outputs.clear();
      node.attributes.clear();
    }
    std::erase_if(graph.constants, [&](const std::pair<int32_t, Tensor>& constant) {
      if (readers[constant.first] != 0 || !released[constant.first]) return false;
      graph.bytes -= static_cast<int64_t>(constant.second.bytes.size());
      return true;
    });
  }

  ImportedGraph& graph;
  // By value: the nodes and graph outputs that read it, the node that writes it, and its index in
  // the graph's constants.
  std::vector<int32_t> readers;
  std::vector<int32_t> producer;
  std::vector<int32_t> constantAt;
  std::vector<bool> released;  // By value: a node has stopped reading it.
  std::vector<bool> removed;   // By node.
};

}  // namespace

void FoldIntoConvolutions(ImportedGraph& graph) { Folds(graph).Apply(); }

}  // namespace ns_qim::runtime
