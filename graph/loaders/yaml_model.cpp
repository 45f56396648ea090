/*
 * Turns a graph YAML model into a NetDescriptor and a record that points at the weights.
 * LoadYamlModel fetches the bytes and hands them to LoadYamlDescription, which parses the text
 * within limits, fills the graph with inputs, outputs and then nodes, and only after that stores
 * the weights in the byte cache. YAML exceptions end here as error codes.
 */
#include "graph/loaders/yaml_model.h"

#include <yaml-cpp/yaml.h>

#include <memory>
#include <string>
#include <utility>

#include "base/tensor.h"
#include "graph/loaders/in_place.h"
#include "graph/loaders/layout.h"
#include "graph/loaders/model_bytes.h"
#include "graph/loaders/yaml_document.h"
#include "graph/loaders/yaml_operators.h"
#include "graph/net_descriptor.h"

namespace ns_qim {
namespace {

// Inverted, 0xFFA6FFBC is 0x00590043: site 0x59 and kind 0x43, BAD_DESCRIPTION. The other three
// differ in the site alone.
constexpr ErrorCode kNoGraph = Code(0xFFA6FFBC);
constexpr ErrorCode kIncompleteGraph = Code(0xFF9EFFBC);
constexpr ErrorCode kNotYaml = Code(0xFE80FFBC);
constexpr ErrorCode kMissingOrMistypedKey = Code(0xFE7BFFBC);

// A graph input or output.
struct TensorEntry {
  explicit TensorEntry(const YAML::Node& entry)
      : name(entry["name"].as<std::string>()),
        isUint8(entry["type"].as<std::string>() == "UINT8"),
        shape(entry["shape"].as<Shape>()) {}

  std::string name;
  bool isUint8;
  Shape shape;
};

ErrorCode AddNode(const YAML::Node& node, NetDescriptor& graph) {
  const ErrorCode translated = TranslateOperator(node, graph);
  if (Failed(translated)) return translated;
  // TranslateOperator has just appended exactly one layer, so back() is this node's. A node
  // without weights adds no chunks, as iterating an absent key visits nothing.
  for (const YAML::Node& chunk : node["weights"]) {
    graph.layers.back()->weightChunks.push_back(
        {chunk["byte_size_in_bin"].as<int32_t>(), chunk["byte_size_valid"].as<int32_t>()});
  }
  return kSuccess;
}

// A key that is missing or holds the wrong kind of value throws, unless it has a code of its own.
ErrorCode ParseGraphYaml(const YAML::Node& root, NetDescriptor& graph, std::string& precision) {
  if (const YAML::Node named = root["precision"]) precision = named.as<std::string>();
  const YAML::Node body = root["graph"];
  if (!body) return kNoGraph;
  if (!body["inputs"] || !body["outputs"] || !body["nodes"]) return kIncompleteGraph;

  for (const YAML::Node& entry : body["inputs"]) {
    const TensorEntry input(entry);
    graph.AddInput(std::make_unique<InputLayer>(input.name, input.shape, input.isUint8));
  }
  for (const YAML::Node& entry : body["outputs"]) {
    const TensorEntry output(entry);
    graph.AddOutput(std::make_unique<OutputLayer>(output.name, output.name, output.shape,
                                                  output.isUint8, LayoutOf(output.shape)));
  }
  for (const YAML::Node& node : body["nodes"]) {
    const ErrorCode added = AddNode(node, graph);
    if (Failed(added)) return added;
  }
  // Comes last so that it sees the finished graph, outputs included.
  ProtectSharedBuffers(graph);
  return kSuccess;
}

}  // namespace

ErrorCode LoadYamlModel(ModelCaches& caches, CpuModelInfo& record,
                        std::unique_ptr<NetDescriptor>& graph, uint32_t fileId) {
  // Emptied up front, so a load that fails later leaves no bytes of an earlier one in the entry.
  caches.byteCache[WeightsKey(record.name)].clear();
  std::vector<uint8_t> description;
  std::vector<uint8_t> weights;
  const ErrorCode read = ReadModelBytes(ModelFileType::GRAPH_YAML, record.name, record.version,
                                        fileId, description, weights, !record.version.empty());
  if (Failed(read)) return read;
  return LoadYamlDescription(caches, record, graph, description, std::move(weights));
}

ErrorCode LoadYamlDescription(ModelCaches& caches, CpuModelInfo& record,
                              std::unique_ptr<NetDescriptor>& graph,
                              std::span<const uint8_t> description, std::vector<uint8_t> weights) {
  std::string precision = "f32";
  try {
    const YAML::Node root = LoadBoundedYaml({description.begin(), description.end()});
    graph = std::make_unique<NetDescriptor>();
    // Set before parsing, so after a parse error the record still points at the partly filled
    // graph.
    record.graph = graph.get();
    const ErrorCode parsed = ParseGraphYaml(root, *graph, precision);
    if (Failed(parsed)) return parsed;
  } catch (const YAML::ParserException&) {
    // ParserException derives from YAML::Exception, so it has to be caught first.
    return kNotYaml;
  } catch (const YAML::Exception&) {
    return kMissingOrMistypedKey;
  }

  std::vector<uint8_t>& cached = caches.byteCache[WeightsKey(record.name)];
  cached = std::move(weights);
  const TensorType type = precision == "f16" ? TensorType::F16 : TensorType::F32;
  record.fp32Weights = type == TensorType::F32 ? 1 : 0;
  // Points into the cache entry, which must therefore stay unchanged while the record is in use.
  // The count is in elements: 4096 bytes make 1024 as F32 or 2048 as F16.
  record.weights = {type, cached.data(), static_cast<uint32_t>(cached.size() / ElementSize(type))};
  return kSuccess;
}

}  // namespace ns_qim
