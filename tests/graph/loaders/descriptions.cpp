/*
 * Turns a ReferenceNet and its weights into the text and blob of a model, as IR XML or as graph
 * YAML. Both writers walk the layers in order and cut each one's parameters off the front of the
 * weights, so the weights have to lie in layer order. IR links its elements by number, which
 * IrDocument hands out while it records their shapes; YAML links tensors by name.
 */
#include "tests/graph/loaders/descriptions.h"

#include <bit>
#include <map>
#include <stdexcept>

#include "tests/support/seeded_weights.h"

namespace ns_qim::test {
namespace {

using std::to_string;

// For zero and for values that are normal numbers in half precision.
uint16_t ToHalf(float value) {
  // Zero has no exponent to shift, and the formula below would wrap around for it.
  if (value == 0) return 0;
  const auto bits = std::bit_cast<uint32_t>(value);
  // Keeps the sign, moves the exponent and the top ten mantissa bits down by 13, and changes the
  // exponent's bias from 127 to 15, a difference of 112. For 2.0f, 0x40000000 >> 13 is 0x20000,
  // and less 0x1C000 that is 0x4000. The lower 13 bits are cut off, not rounded.
  return (bits >> 16 & 0x8000) | (((bits & 0x7FFFFFFF) >> 13) - (112 << 10));
}

// Returns the number of bytes.
size_t AppendValues(Bytes& blob, std::span<const float> values, TensorType precision) {
  std::vector<uint16_t> halves;
  for (const float value : values) halves.push_back(ToHalf(value));
  const Bytes bytes = precision == TensorType::F16
                          ? BytesOf(halves)
                          : BytesOf(std::vector<float>(values.begin(), values.end()));
  blob.insert(blob.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

// Moves the caller's span past what it returns, so each call goes on where the last one stopped.
// The count must not exceed what is left.
std::span<const float> Take(std::span<const float>& weights, size_t count) {
  const std::span<const float> taken = weights.first(count);
  weights = weights.subspan(count);
  return taken;
}

std::string Join(const std::vector<int32_t>& list) {
  std::string text;
  for (const int32_t value : list) text += (text.empty() ? "" : ",") + to_string(value);
  return text;
}

// A layer with one input may name it in `input` and leave `inputs` empty.
std::vector<std::string> InputsOf(const Layer& layer) {
  return layer.inputs.empty() ? std::vector{layer.input} : layer.inputs;
}

std::string Port(const Shape& shape) {
  std::string text = "<port>";
  for (const int32_t dim : shape) text += "<dim>" + to_string(dim) + "</dim>";
  return text + "</port>";
}

// The space at the end lets several attributes be strung together in one element.
std::string Attribute(const std::string& name, const std::vector<int32_t>& list) {
  return name + "='" + Join(list) + "' ";
}

int AddIrConvolution(IrDocument& ir, const Conv2dLayer& conv, int input,
                     std::span<const float> weights) {
  const auto groups = static_cast<int32_t>(conv.groups);
  const int32_t channels = conv.outShape[1];
  // Eight channels in and out with a 3 x 1 kernel give {8, 8, 3, 1}; in two groups they give {2,
  // 4, 4, 3, 1}, with the groups as a dimension of their own.
  Shape dims{channels / groups, conv.inShape[1] / groups, conv.kernel[0], conv.kernel[1]};
  if (groups > 1) dims.insert(dims.begin(), groups);
  // Takes all but the biases, which stay in `weights` for the Add at the end.
  const int kernel = ir.Const(dims, Take(weights, weights.size() - (conv.hasBias ? channels : 0)));
  // The layer's plain name is kept for the Add that brings the bias. The pads_end is 7,7 whatever
  // the layer's pads are, so a loader that went by it would not compute what the reference does.
  const int id = ir.Add(groups > 1 ? "GroupConvolution" : "Convolution", conv.name + "/WithoutBias",
                        {input, kernel}, conv.outShape,
                        Attribute("strides", conv.strides) + Attribute("pads_begin", conv.pads) +
                            Attribute("dilations", conv.dilations) + "pads_end='7,7'");
  if (!conv.hasBias) return id;
  // The caller links readers to the id returned here, so they get the values with the bias. The
  // shape spreads one bias over each channel's plane.
  return ir.Add("Add", conv.name, {id, ir.Const({1, channels, 1, 1}, weights)}, conv.outShape);
}

int AddIrLayer(IrDocument& ir, const Layer& layer, const std::vector<int>& inputs,
               const Shape& shape, std::span<const float> weights) {
  switch (layer.type) {
    case LAYER_Activation: {
      // Other activations make at() throw, as the default case does for other layers.
      const std::map<ActivationType, std::string> types{{ACTIVATION_ReLU, "ReLU"},
                                                        {ACTIVATION_Sigmoid, "Sigmoid"}};
      return ir.Add(types.at(static_cast<const ActivationLayer&>(layer).activationType), layer.name,
                    inputs, shape);
    }
    case LAYER_Concat:
      return ir.Add("Concat", layer.name, inputs, shape,
                    "axis='" + to_string(static_cast<const ConcatLayer&>(layer).axis) + "'");
    case LAYER_Conv2d:
      return AddIrConvolution(ir, static_cast<const Conv2dLayer&>(layer), inputs[0], weights);
    // All the weights go into one constant of outputs by inputs, so the layer must have no bias.
    case LAYER_FullyConnected:
      return ir.Add("MatMul", layer.name,
                    {inputs[0], ir.Const({shape[1], layer.inShape[1]}, weights)}, shape,
                    "transpose_b='false'");
    case LAYER_Pooling: {
      const auto& pool = static_cast<const PoolingLayer&>(layer);
      const bool max = pool.poolingType == POOLING_Max;
      const char* padding = pool.poolingType == POOLING_AverageIncludePadding
                                ? "exclude-pad='false'"
                                : "exclude-pad='true'";
      return ir.Add(max ? "MaxPool" : "AvgPool", layer.name, inputs, shape,
                    Attribute("kernel", pool.kernel) + Attribute("strides", pool.strides) +
                        Attribute("pads_begin", pool.padsBegin) +
                        Attribute("pads_end", pool.padsEnd) + (max ? "" : padding));
    }
    // The values 1 and -1 keep a batch of one and flatten the rest. They go into the blob among
    // the weights, though nothing is taken from `weights` for them.
    case LAYER_Reshape:
      // The second input holds the new shape, and is no weight.
      return ir.Add("Reshape", layer.name, {inputs[0], ir.Const({2}, std::vector{1.0f, -1.0f})},
                    shape);
    case LAYER_Sum:
      return ir.Add("Add", layer.name, inputs, shape);
    default:
      throw std::invalid_argument("no IR type for " + layer.name);
  }
}

// The operator's name and its attributes.
std::string YamlOperator(const Layer& layer) {
  const auto hasBias = [](bool has) { return has ? ", has_bias: true" : ", has_bias: false"; };
  switch (layer.type) {
    case LAYER_Activation: {
      const std::map<ActivationType, std::string> operators{
          {ACTIVATION_ReLU6, "Clip, min: 0.0, max: 6.0"}, {ACTIVATION_Tanh, "Tanh"}};
      return operators.at(static_cast<const ActivationLayer&>(layer).activationType);
    }
    case LAYER_Concat:
      return "Concat, axis: " + to_string(static_cast<const ConcatLayer&>(layer).axis);
    case LAYER_Conv2d: {
      const auto& conv = static_cast<const Conv2dLayer&>(layer);
      // Pads are written twice, for the beginnings and for the ends: {1, 2} becomes 1,2,1,2.
      return "Conv, group: " + to_string(conv.groups) + hasBias(conv.hasBias) +
             ", kernel_shape: [" + Join(conv.kernel) + "], strides: [" + Join(conv.strides) +
             "], pads: [" + Join(conv.pads) + "," + Join(conv.pads) + "], dilations: [" +
             Join(conv.dilations) + "]";
    }
    case LAYER_FullyConnected:
      return std::string("Gemm, alpha: 1.0, beta: 1.0, transB: 0") +
             hasBias(static_cast<const FullyConnectedLayer&>(layer).hasBias);
    // Neither the window nor the pooling type is looked at, so a net for this format has to pool
    // by an average over the whole plane.
    case LAYER_Pooling:
      return "GlobalAveragePool";
    case LAYER_Reshape:
      return "Flatten, axis: 1";
    case LAYER_Sum:
      return "Add";
    default:
      throw std::invalid_argument("no operator for " + layer.name);
  }
}

// A graph output is a blob of the output's own name.
std::string YamlTensors(const ReferenceNet& net, const std::vector<std::string>& blobs) {
  std::string text;
  for (const std::string& blob : blobs) {
    std::string name = blob;
    // Nodes and the graph's output list both get their names here, so the producer, its readers
    // and the output agree on the new name.
    for (const auto& output : net.graph.outputs) {
      if (output->input == blob) name = output->name;
    }
    // The comma after the last entry is allowed in a YAML flow sequence.
    text += "{name: '" + name + "', type: FLOAT, shape: [" + Join(net.ShapeOf(blob)) + "]}, ";
  }
  return "[" + text + "]";
}

}  // namespace

Description Description::Edited(const std::string& from, const std::string& to) const {
  Description edited = *this;
  const size_t position = text.find(from);
  // Without this, an edit that no longer matches would leave the text intact and its test would
  // check the wrong document.
  if (position == std::string::npos) throw std::invalid_argument("no " + from + " in " + text);
  edited.text.replace(position, from.size(), to);
  return edited;
}

int IrDocument::Add(const std::string& type, const std::string& name,
                    const std::vector<int>& inputs, const Shape& shape, const std::string& data) {
  // The id is the index that this element's shape will have, so each call has to push exactly one
  // shape, even an empty one for a Result.
  const std::string id = to_string(shapes.size());
  layers += "<layer id='" + id + "' name='" + name + "' type='" + type + "'>";
  layers += "<data " + data + "/><input>";
  for (size_t port = 0; port < inputs.size(); ++port) {
    // The inputs have to be added before their reader, or at() throws.
    layers += Port(shapes.at(inputs[port]));
    edges += "<edge from-layer='" + to_string(inputs[port]) + "' from-port='2' to-layer='" + id +
             "' to-port='" + to_string(port) + "'/>\n";
  }
  layers += "</input><output>" + Port(shape) + "</output></layer>\n";
  shapes.push_back(shape);
  return static_cast<int>(shapes.size()) - 1;
}

int IrDocument::Const(const Shape& shape, std::span<const float> values) {
  // Every call appends its values anew. To share a constant, pass its id to several layers.
  const size_t offset = blob.size();
  const size_t size = AppendValues(blob, values, precision);
  return Add("Const", "constant", {}, shape,
             std::string("element_type='") + (precision == TensorType::F16 ? "f16" : "f32") +
                 "' offset='" + to_string(offset) + "' size='" + to_string(size) + "'");
}

Description IrDocument::Finish() const {
  return {ModelFileType::IR_XML,
          "<net><layers>\n" + layers + "</layers><edges>\n" + edges + "</edges></net>", blob};
}

Description DescribeAsIr(const ReferenceNet& net, std::span<const float> weights,
                         TensorType precision) {
  IrDocument ir(precision);
  std::map<std::string, int> ids;
  for (const auto& input : net.graph.inputs) {
    ids[input->name] = ir.Add("Parameter", input->name, {}, input->outShape);
  }
  for (const auto& layer : net.graph.layers) {
    std::vector<int> inputs;
    for (const std::string& input : InputsOf(*layer)) inputs.push_back(ids.at(input));
    // For a convolution with a bias, the id is that of its Add.
    ids[layer->name] = AddIrLayer(ir, *layer, inputs, net.ShapeOf(layer->name),
                                  Take(weights, ParameterCount(*layer)));
  }
  for (const auto& output : net.graph.outputs) {
    // The output's name appears only here, in the name of its Result.
    ir.Add("Result", output->name + "/sink", {ids.at(output->input)}, {});
  }
  return ir.Finish();
}

Description DescribeAsYaml(const ReferenceNet& net, std::span<const float> weights,
                           TensorType precision, size_t filler) {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  for (const auto& input : net.graph.inputs) inputs.push_back(input->name);
  for (const auto& output : net.graph.outputs) outputs.push_back(output->input);

  std::string text = precision == TensorType::F16 ? "precision: f16\n" : "";
  text += "graph:\n  inputs: " + YamlTensors(net, inputs) +
          "\n  outputs: " + YamlTensors(net, outputs) + "\n  nodes:\n";
  Bytes blob;
  for (const auto& layer : net.graph.layers) {
    text += "  - {op_type: " + YamlOperator(*layer) +
            ", inputs: " + YamlTensors(net, InputsOf(*layer)) +
            ", outputs: " + YamlTensors(net, {layer->name});
    // A layer without parameters appends nothing, and gets neither filler nor an entry for
    // weights.
    if (const size_t size = AppendValues(blob, Take(weights, ParameterCount(*layer)), precision)) {
      // The size in the file counts the filler and the valid size does not: ten f16 values with 16
      // bytes of filler give 36 and 20.
      blob.insert(blob.end(), filler, 0xFF);
      text += ", weights: [{byte_size_in_bin: " + to_string(size + filler) +
              ", byte_size_valid: " + to_string(size) + "}]";
    }
    text += "}\n";
  }
  return {ModelFileType::GRAPH_YAML, text, blob};
}

}  // namespace ns_qim::test
