/*
 * Loads an IR model, from storage or from bytes in memory, into a graph, a cached array of float
 * weights and a record that points to both. LoadIrModel reads the two byte arrays and hands them
 * to LoadIrDescription, which parses and publishes them. The record owns neither, so the graph and
 * the cache entry must outlive its use.
 */
#include "graph/loaders/ir_model.h"

#include <pugixml.hpp>
#include <string>
#include <vector>

#include "graph/loaders/ir_graph.h"
#include "graph/loaders/model_bytes.h"
#include "graph/net_descriptor.h"

namespace ns_qim {
namespace {

// Room for thousands of layers. A parsed document takes up to 25 times the size of its text.
constexpr size_t kMaxDescriptionBytes = size_t{8} << 20;

}  // namespace

ErrorCode LoadIrModel(ModelCaches& caches, CpuModelInfo& record,
                      std::unique_ptr<NetDescriptor>& graph, uint32_t fileId) {
  // Comes before the read, so a failure leaves an empty entry and not the values of an earlier
  // load.
  caches.floatCache[WeightsKey(record.name)].clear();
  std::vector<uint8_t> description;
  std::vector<uint8_t> weights;
  const ErrorCode read = ReadModelBytes(ModelFileType::IR_XML, record.name, record.version, fileId,
                                        description, weights, !record.version.empty());
  if (Failed(read)) return read;
  return LoadIrDescription(caches, record, graph, description, weights);
}

ErrorCode LoadIrDescription(ModelCaches& caches, CpuModelInfo& record,
                            std::unique_ptr<NetDescriptor>& graph,
                            std::span<const uint8_t> description,
                            std::span<const uint8_t> weights) {
  if (description.size() > kMaxDescriptionBytes) return kMalformedIr;
  // The copy adds the terminating null that load_string relies on.
  const std::string text(description.begin(), description.end());
  pugi::xml_document document;
  if (!document.load_string(text.c_str())) return kMalformedIr;

  graph = std::make_unique<NetDescriptor>();
  // Set before parsing, so after a malformed description it points to the partly filled graph.
  record.graph = graph.get();
  std::vector<float> values;
  const ErrorCode parsed = ParseIrXml(document, weights, *record.graph, values);
  if (Failed(parsed)) return parsed;

  std::vector<float>& cached = caches.floatCache[WeightsKey(record.name)];
  cached = values;  // A copy has no spare capacity to keep for the life of the model.
  // Points into the cache entry: changing or clearing that vector invalidates the record's
  // weights.
  record.weights = {TensorType::F32, cached.data(), static_cast<uint32_t>(cached.size())};
  return kSuccess;
}

}  // namespace ns_qim
