/*
 * Translates the layers of an IR description into a NetDescriptor and gathers their constants into
 * one float array. ParseIrXml runs a single IrReader: ReadGraph loads the edges, surveys all
 * layers and translates them in document order, then AppendWeights walks the finished graph. The
 * description links layers by id and the graph by blob name, so maps keyed by id carry each
 * translated layer's result to its readers. A layer must therefore come after those that feed it,
 * and one that reads from a skipped type is malformed.
 */
#include "graph/loaders/ir_graph.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/tensor.h"
#include "graph/loaders/in_place.h"
#include "graph/loaders/ir_elements.h"
#include "graph/loaders/ir_pooling.h"
#include "graph/loaders/layout.h"

namespace ns_qim {
namespace {

// Folding and fusing search the graph by name, which takes time in the square of this.
constexpr size_t kMaxLayers = 16384;

constexpr size_t kImageRank = 4;
constexpr size_t kMatrixRank = 2;

// Searches by value in a map ordered by id, hence the full pass.
bool NameMapContains(const std::map<int32_t, std::string>& names, const std::string& name) {
  return std::any_of(names.begin(), names.end(),
                     [&](const auto& entry) { return entry.second == name; });
}

// Serves one document. It keeps only a view of the blob and a reference to the graph, so both must
// outlive it. Its maps also hold pointers to layers which the graph owns, so no layer may be
// dropped or replaced while the reader is in use.
class IrReader {
 public:
  IrReader(std::span<const uint8_t> blob, NetDescriptor& graph) : blob(blob), graph(graph) {}

  void ReadGraph(pugi::xml_node root);
  void AppendWeights(std::vector<float>& weights) const;

 private:
  using Translator = void (IrReader::*)(const IrLayer&);
  static Translator FindTranslator(std::string_view type);

  void Add(const IrLayer& layer);
  void AvgPool(const IrLayer& layer);
  void Concat(const IrLayer& layer);
  void Const(const IrLayer& layer);
  void Convolution(const IrLayer& layer);
  void MatMul(const IrLayer& layer);
  void MaxPool(const IrLayer& layer);
  void Parameter(const IrLayer& layer);
  void ReLU(const IrLayer& layer);
  void Reshape(const IrLayer& layer);
  void Result(const IrLayer& layer);
  void Sigmoid(const IrLayer& layer);

  void Survey(const std::vector<IrLayer>& layers);
  bool FoldBias(const IrLayer& add);
  void AddActivation(const IrLayer& layer, ActivationType activation);
  void AddPooling(const IrLayer& layer, const std::string& name, PoolingParams window);
  template <typename Kind, typename... Args>
  Kind& Emit(const IrLayer& layer, const std::string& name, Args&&... args);
  void Record(const IrLayer& layer, const std::string& name, const std::string& blobName);
  void TakeConstant(const Layer& owner, const IrLayer& layer);

  int32_t SourceId(const IrLayer& layer, size_t port) const;
  const std::string& Source(const IrLayer& layer, size_t port = 0) const;
  std::vector<std::string> Sources(const IrLayer& layer) const;

  std::span<const uint8_t> blob;
  NetDescriptor& graph;
  IrEdges edges;

  // By layer id; the first entry for an id holds.
  std::map<int32_t, size_t> readerCounts;
  std::map<int32_t, std::string> names;  // As the description has them, so not unique.
  // The blob that holds a layer's result. For a folded bias or a fused ReLU this is the blob of
  // the layer that absorbed it, so later readers connect there directly.
  std::map<int32_t, std::string> blobNames;
  std::map<int32_t, IrConstant> constants;
  // Holds only the convolutions' own ids, not that of an Add folded into one, so a second constant
  // cannot be folded through the first.
  std::map<int32_t, Conv2dLayer*> convolutions;

  std::set<std::string> takenBlobNames;
  // Kept by layer until the end, because a bias may come long after its convolution.
  std::map<const Layer*, std::vector<IrConstant>> parameters;
  // Counted as stored, before f16 values widen to float.
  size_t parameterBytes = 0;
};

IrReader::Translator IrReader::FindTranslator(std::string_view type) {
  // A type absent from this table is skipped by ReadGraph and does not count as a reader in
  // Survey.
  static constexpr std::pair<std::string_view, Translator> kTranslators[] = {
      {"Add", &IrReader::Add},
      {"AvgPool", &IrReader::AvgPool},
      {"Concat", &IrReader::Concat},
      {"Const", &IrReader::Const},
      {"Convolution", &IrReader::Convolution},
      {"GroupConvolution", &IrReader::Convolution},
      {"MatMul", &IrReader::MatMul},
      {"MaxPool", &IrReader::MaxPool},
      {"Parameter", &IrReader::Parameter},
      {"ReLU", &IrReader::ReLU},
      {"Reshape", &IrReader::Reshape},
      {"Result", &IrReader::Result},
      {"Sigmoid", &IrReader::Sigmoid},
  };
  for (const auto& [name, translator] : kTranslators) {
    if (name == type) return translator;
  }
  return nullptr;
}

void IrReader::ReadGraph(pugi::xml_node root) {
  edges = ReadIrEdges(root.child("edges"));
  const std::vector<pugi::xml_node> elements = ChildElements(root.child("layers"));
  RequireIr(elements.size() <= kMaxLayers);
  // Builds all layers before the graph is touched, so a bad id or an overlong name fails the load
  // even on a type that is skipped later.
  const std::vector<IrLayer> layers(elements.begin(), elements.end());

  Survey(layers);
  for (const IrLayer& layer : layers) {
    if (const Translator translate = FindTranslator(layer.type)) (this->*translate)(layer);
  }
  // Has to come last: whether an activation may overwrite its input depends on who reads that blob
  // later, and on what folding and fusing have merged.
  ProtectSharedBuffers(graph);
}

// Follows the order of the graph, not that in which constants were met. With convolutions A and B
// followed by the bias of A, the result is kernel A, bias A, kernel B.
void IrReader::AppendWeights(std::vector<float>& weights) const {
  for (const auto& layer : graph.layers) {
    const auto found = parameters.find(layer.get());
    if (found == parameters.end()) continue;
    for (const IrConstant& constant : found->second) ReadIrConstData(constant, blob, weights);
  }
}

// Notes what a layer must know about those after it: who reads it, and which names the graph's
// inputs need for themselves.
void IrReader::Survey(const std::vector<IrLayer>& layers) {
  std::set<int32_t> translated;
  for (const IrLayer& layer : layers) {
    if (FindTranslator(layer.type)) translated.insert(layer.id);
    // Reserved ahead of translation, because a layer that precedes the Parameter could otherwise
    // claim its name in Emit.
    if (layer.type == "Parameter") takenBlobNames.insert(layer.name);
  }
  for (const auto& [reader, source] : edges) {
    // Counts connections, not layers: one that reads the same source on two ports adds 2. A Result
    // counts as well, so a convolution read by a ReLU and a Result has 2 readers.
    if (translated.contains(reader.first)) ++readerCounts[source];
  }
}

// ---- Connections --------------------------------------------------------------------------------

int32_t IrReader::SourceId(const IrLayer& layer, size_t port) const {
  const auto edge = edges.find({layer.id, static_cast<int32_t>(port)});
  RequireIr(edge != edges.end());
  return edge->second;
}

// Constants have no blob name, so one that feeds a port where a blob is expected is malformed. The
// reference stays valid while further layers are recorded, since inserting into a std::map does
// not move its entries.
const std::string& IrReader::Source(const IrLayer& layer, size_t port) const {
  const auto source = blobNames.find(SourceId(layer, port));
  RequireIr(source != blobNames.end());
  return source->second;
}

std::vector<std::string> IrReader::Sources(const IrLayer& layer) const {
  RequireIr(layer.InputCount() > 0);
  std::vector<std::string> sources;
  for (size_t port = 0; port < layer.InputCount(); ++port) sources.push_back(Source(layer, port));
  return sources;
}

void IrReader::Record(const IrLayer& layer, const std::string& name, const std::string& blobName) {
  names.try_emplace(layer.id, name);
  blobNames.try_emplace(layer.id, blobName);
}

// Appends a layer to the graph. The description connects layers by id and the graph by name, so a
// name that is in use already ("block/a" and "block/b" are both cut to "block") is replaced.
template <typename Kind, typename... Args>
Kind& IrReader::Emit(const IrLayer& layer, const std::string& name, Args&&... args) {
  std::string blobName = name;
  // The insertion both tests and reserves the name. It repeats because a generated name may be
  // taken too.
  while (blobName.empty() || !takenBlobNames.insert(blobName).second) {
    blobName = graph.MakeLayerName();
  }
  auto made = std::make_unique<Kind>(blobName, std::forward<Args>(args)...);
  // Stays valid after the move below, which hands over the pointer and leaves the object where it
  // is.
  Kind& result = *made;
  graph.AddLayer(std::move(made));
  Record(layer, name, blobName);
  return result;
}

// Makes the constant on the layer's port 1 the next parameter of `owner`.
void IrReader::TakeConstant(const Layer& owner, const IrLayer& layer) {
  // Only constants already translated are found, so a Const must precede the layer that takes it.
  const auto constant = constants.find(SourceId(layer, 1));
  RequireIr(constant != constants.end());
  // The limit is on the total, since any number of layers may name the same bytes.
  parameterBytes += constant->second.BytesIn(blob).size();
  RequireIr(parameterBytes <= kMaxTensorBytes);
  // The order of calls is the order of the values: a convolution takes its kernel when it is made,
  // and a bias only afterwards.
  parameters[&owner].push_back(constant->second);
}

// ---- Layer types --------------------------------------------------------------------------------

void IrReader::Parameter(const IrLayer& layer) {
  // Bypasses Emit, which would find the name already reserved by Survey and replace it.
  graph.AddInput(std::make_unique<InputLayer>(layer.name, layer.OutputShape()));
  Record(layer, layer.name, layer.name);
}

// Records nothing, so a layer that names a Result as its source is malformed.
void IrReader::Result(const IrLayer& layer) {
  const Shape shape = layer.InputShape(0);
  graph.AddOutput(std::make_unique<OutputLayer>(layer.CutName(), Source(layer), shape,
                                                /*isUint8=*/false, LayoutOf(shape)));
}

// Emits no layer. The values reach the weights only if TakeConstant assigns them to one.
void IrReader::Const(const IrLayer& layer) { constants.try_emplace(layer.id, layer.Data()); }

// Pads both sides by "pads_begin": stored models rely on "pads_end" having no effect.
void IrReader::Convolution(const IrLayer& layer) {
  const bool grouped = layer.type == "GroupConvolution";
  const Shape dims = layer.LastInputShape(grouped ? kImageRank + 1 : kImageRank);
  // A grouped kernel has the number of groups in front, which moves height and width back by one.
  // {64, 32, 3, 3} has them at 2 and 3; {32, 1, 1, 3, 3} has them at 3 and 4 and sets groups to
  // 32.
  const size_t height = grouped ? 3 : 2;
  // Fusing is allowed with at most one reader, since a second one would receive activated values
  // in place of the plain result.
  auto& convolution =
      Emit<Conv2dLayer>(layer, layer.CutName(), Source(layer), layer.InputShape(0, kImageRank),
                        layer.OutputShape(kImageRank),
                        Conv2dParams{.kernel = {dims[height], dims[height + 1]},
                                     .strides = layer.IntList("strides"),
                                     .pads = layer.IntList("pads_begin"),
                                     .dilations = layer.IntList("dilations"),
                                     .groups = grouped ? static_cast<uint32_t>(dims[0]) : 1,
                                     .canFuseActivation = readerCounts[layer.id] < 2});
  convolutions.try_emplace(layer.id, &convolution);
  TakeConstant(convolution, layer);
}

// A bias carries a name seen before, adds a constant straight to a convolution, and is that
// convolution's only reader: any other would expect the values without it.
bool IrReader::FoldBias(const IrLayer& add) {
  // All tests come before the first change, so after a false result Add can still emit an ordinary
  // sum.
  if (add.InputCount() != 2 || !constants.contains(SourceId(add, 1))) return false;
  const auto source = convolutions.find(SourceId(add, 0));
  if (source == convolutions.end() || readerCounts[source->first] != 1) return false;
  Conv2dLayer& convolution = *source->second;
  // The convolution was recorded under its cut name, so "conv1/x" followed by an Add called
  // "conv1" passes.
  if (convolution.hasBias || !NameMapContains(names, add.name)) return false;

  graph.EnableBias(convolution.name);
  TakeConstant(convolution, add);
  // The Add was the convolution's only reader, so from here on the readers of the Add are the ones
  // that count. If a ReLU and a Result both read it, fusing is ruled out.
  convolution.canFuseActivation = readerCounts[add.id] < 2;
  // Sends readers of the Add to the convolution's blob, which now includes the bias.
  Record(add, add.name, convolution.name);
  return true;
}

void IrReader::Add(const IrLayer& layer) {
  if (!FoldBias(layer)) Emit<SumLayer>(layer, layer.name, Sources(layer), layer.InputShape(0));
}

void IrReader::AddActivation(const IrLayer& layer, ActivationType activation) {
  // Starts out in place in all cases; ProtectSharedBuffers clears the flag where the old values
  // are still needed.
  Emit<ActivationLayer>(layer, layer.name, Source(layer), layer.InputShape(0),
                        ActivationParams{.activationType = activation, .inPlace = true});
}

void IrReader::ReLU(const IrLayer& layer) {
  const std::string& source = Source(layer);
  // On success the ReLU gets no layer of its own, and its id leads to the blob of the layer that
  // absorbed it.
  if (graph.FuseActivation(source, ACTIVATION_ReLU)) {
    Record(layer, source, source);
  } else {
    AddActivation(layer, ACTIVATION_ReLU);
  }
}

void IrReader::Sigmoid(const IrLayer& layer) { AddActivation(layer, ACTIVATION_Sigmoid); }

void IrReader::AddPooling(const IrLayer& layer, const std::string& name, PoolingParams window) {
  Emit<PoolingLayer>(layer, name, Source(layer), layer.InputShape(0, kImageRank),
                     layer.OutputShape(kImageRank), std::move(window));
}

void IrReader::AvgPool(const IrLayer& layer) {
  AddPooling(layer, layer.name, IrAvgPoolWindow(layer));
}

// Unlike AvgPool, shortens the name: "pool1/x" becomes "pool1".
void IrReader::MaxPool(const IrLayer& layer) {
  AddPooling(layer, layer.CutName(), IrMaxPoolWindow(layer));
}

void IrReader::Concat(const IrLayer& layer) {
  std::vector<std::string> sources = Sources(layer);
  std::vector<Shape> shapes;
  // Same order as the sources, so that shape i describes input i.
  for (size_t port = 0; port < sources.size(); ++port) shapes.push_back(layer.InputShape(port));
  Emit<ConcatLayer>(layer, layer.name, std::move(sources), std::move(shapes),
                    static_cast<uint32_t>(layer.Int("axis")));
}

// The constant always holds one row per output: stored models rely on the transposition
// attributes having no effect.
void IrReader::MatMul(const IrLayer& layer) {
  const auto& product =
      Emit<FullyConnectedLayer>(layer, layer.name, Source(layer), layer.InputShape(0, kMatrixRank),
                                layer.OutputShape(kMatrixRank), /*hasBias=*/false);
  // Requires a Const on port 1, so a product of two computed blobs is malformed.
  TakeConstant(product, layer);
}

void IrReader::Reshape(const IrLayer& layer) {
  const Shape in = layer.InputShape(0);
  const Shape out = layer.OutputShape();
  // ProtectSharedBuffers treats the result as lying in its input's buffer, so a later in-place
  // layer on either name affects both.
  Emit<ReshapeLayer>(layer, layer.name, Source(layer), in, out, LayoutOf(in), LayoutOf(out));
}

}  // namespace

// Only MalformedIr becomes a result code; other exceptions, such as a failed allocation, pass
// through. The weights are appended after the whole graph has been read, so a malformed layer
// leaves them untouched.
ErrorCode ParseIrXml(const pugi::xml_document& document, std::span<const uint8_t> blob,
                     NetDescriptor& graph, std::vector<float>& weights) {
  try {
    IrReader reader(blob, graph);
    reader.ReadGraph(document.document_element());
    reader.AppendWeights(weights);
    return kSuccess;
  } catch (const MalformedIr&) {
    return kMalformedIr;
  }
}

}  // namespace ns_qim
