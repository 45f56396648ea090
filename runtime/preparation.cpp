#include "runtime/preparation.h"

#include <algorithm>
#include <string>

#include "runtime/graph_rules.h"
#include "runtime/limits.h"
#include "runtime/preparer.h"
#include "runtime/refusal.h"

namespace ns_qim::runtime {

using Kind = OutputDeclaration::Kind;

namespace {

const OperatorEntry& FindOperator(const OperatorSet& operators, const std::string& name,
                                  int opset) {
  bool known = false;
  for (const std::span<const OperatorEntry> family : operators.families) {
    for (const OperatorEntry& entry : family) {
      if (entry.name != name) continue;
      known = true;
      if (entry.firstOpset <= opset && opset <= entry.lastOpset) return entry;
    }
  }
  const std::string where = known ? " at opset " + std::to_string(opset) : std::string();
  PrepareContext::Refuse("operator " + name + " is not supported" + where);
}

}  // namespace

const OperatorSet& BuiltInOperators() {
  static const OperatorSet builtIn{
      {StructuralOperators(), ElementwiseOperators(), HeavyOperators(), MoreElementwiseOperators(),
       LocalNormalizationOperators(), SamplingOperators(), IndexingOperators(),
       QuantizedOperators()},
      AcceleratedOperators()};
  return builtIn;
}

Shape WithLeadingOnes(const Shape& shape, size_t rank) {
  Shape padded(rank - std::min(rank, shape.size()), 1);
  padded.insert(padded.end(), shape.begin(), shape.end());
  return padded;
}

Preparer::Preparer(ImportedGraph& graph, const OperatorSet& operators, int64_t heldBytes,
                   int64_t foldedWork, int64_t enclosingNodes)
    : graph(graph),
      operators(operators),
      values(graph.valueNames.size()),
      modelBytes(heldBytes + graph.bytes),
      foldingWork(foldedWork),
      otherNodes(enclosingNodes) {}

PreparedModel Preparer::Prepare(const ModelDescription& description) {
  // The import has counted them.
  for (auto& [value, tensor] : graph.constants) KeepConstant(value, std::move(tensor));
  for (size_t i = 0; i < graph.inputs.size(); ++i) {
    const std::vector<int32_t>& shape = description.inputs[i].shape;
    const int32_t input = graph.inputs[i];
    values[input].info = {DataType::FLOAT, Shape(shape.begin(), shape.end())};
    values[input].owner = input;
  }
  for (size_t i = 0; i < graph.nodes.size(); ++i) PrepareNode(i);
  CheckOutputs(description);
  return Build();
}

void Preparer::PrepareNode(size_t index) {
  const GraphNode& node = graph.nodes[index];
  if (node.opType == "Constant") return;  // The import has made its value a constant.
  if (node.opType == "If" || node.opType == "Loop" || node.opType == "Scan") {
    try {
      return PrepareControlFlow(index);
    } catch (const Unsupported& why) {
      RefuseNode(graph, index, why.what());
    }
  }
  std::vector<const ValueInfo*> inputs;
  bool allConstant = true;
  for (const int32_t input : node.inputs) {
    inputs.push_back(input == kAbsent ? nullptr : &values[input].info);
    allConstant = allConstant && (input == kAbsent || values[input].info.constant);
  }
  NodeContext context(node, graph.opset, std::move(inputs));
  try {
    std::unique_ptr<Step> step = FindOperator(operators, node.opType, graph.opset).prepare(context);
    context.CheckDeclared();
    const bool computes = std::ranges::any_of(context.Requests().outputs, [](const auto& output) {
      return output.kind == Kind::COMPUTED;
    });
    if (computes && !step) PrepareContext::Refuse("the operator gave no step for its results");
    if (!computes) step.reset();
    if (allConstant) return Fold(node, context.Requests(), step.get());
    if (step && Absorbed(node, context)) return CountBytes(context.Requests().heldBytes);
    if (step) step = Claim(context, std::move(step));
    CountBytes(context.Requests().heldBytes);
    Record(node, context.Requests(), std::move(step));
  } catch (const Unsupported& why) {
    RefuseNode(graph, index, why.what());
  }
}

// A primitive library may offer a faster step; one that declines or refuses changes nothing.
std::unique_ptr<Step> Preparer::Claim(NodeContext& context, std::unique_ptr<Step> plain) const {
  for (const ClaimEntry& entry : operators.claims) {
    if (entry.name != context.OpType()) continue;
    NodeRequests saved = context.BeginClaim();
    try {
      if (std::unique_ptr<Step> faster = entry.claim(context)) return faster;
    } catch (const Unsupported&) {
    }
    context.RestoreRequests(std::move(saved));
  }
  return plain;
}

// Runs the step now, on row-major operands, and keeps what it computes as constants.
void Preparer::Fold(const GraphNode& node, const NodeRequests& requests, Step* step) {
  const size_t inputCount = node.inputs.size();
  std::vector<std::unique_ptr<Tensor>> results(node.outputs.size());
  std::vector<Shape> shapes;
  for (const int32_t input : node.inputs) {
    shapes.push_back(input == kAbsent ? Shape() : values[input].info.shape);
  }
  for (size_t i = 0; i < results.size(); ++i) {
    const OutputDeclaration& output = requests.outputs[i];
    shapes.push_back(output.kind == Kind::COMPUTED ? output.shape : Shape());
    if (output.kind != Kind::COMPUTED) continue;
    // Counted before the memory is taken, and so kept below without counting again.
    CountBytes(ElementCount(output.shape) * static_cast<int64_t>(ElementSize(output.type)));
    results[i] = std::make_unique<Tensor>(output.type, output.shape);
  }
  if (step) {
    if (requests.work > kMaxWorkAtLoad - foldingWork) {
      PrepareContext::Refuse("folding the constants would take more than 2^34 operations");
    }
    foldingWork += requests.work;
    if (requests.layoutFree) {
      size_t rank = 0;
      for (const Shape& shape : shapes) rank = std::max(rank, shape.size());
      for (size_t i = 0; i < shapes.size(); ++i) {
        const bool present =
            i < inputCount ? node.inputs[i] != kAbsent : results[i - inputCount] != nullptr;
        if (present) shapes[i] = WithLeadingOnes(shapes[i], rank);
      }
    }
    std::vector<TensorView> views;
    for (size_t i = 0; i < inputCount; ++i) {
      const Tensor* constant =
          node.inputs[i] == kAbsent ? nullptr : values[node.inputs[i]].info.constant;
      views.push_back(constant ? TensorView{constant->type, shapes[i],
                                            const_cast<std::byte*>(constant->bytes.data())}
                               : TensorView{});
    }
    for (size_t i = 0; i < results.size(); ++i) {
      Tensor* result = results[i].get();
      views.push_back(result
                          ? TensorView{result->type, shapes[inputCount + i], result->bytes.data()}
                          : TensorView{});
    }
    const AlignedBlock scratch = AllocateAligned(requests.scratchBytes);
    const std::span<const TensorView> all(views);
    const uint64_t failedBefore = FailedRuns();
    step->Run(all.first(inputCount), all.last(results.size()),
              {scratch.get(), requests.scratchBytes});
    if (FailedRuns() != failedBefore) PrepareContext::Refuse("folding its constants failed");
  }
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      KeepConstant(node.outputs[i], std::move(*results[i]));
    } else {
      DefineDeclared(node, requests.outputs[i], node.outputs[i]);
    }
  }
}

// A constant, or a view of one of the node's inputs.
void Preparer::DefineDeclared(const GraphNode& node, const OutputDeclaration& output,
                              int32_t value) {
  if (output.kind == Kind::CONSTANT) {
    AddConstant(value, Tensor(output.constant));
    return;
  }
  int32_t source = node.inputs[output.input];
  if (const Tensor* constant = values[source].info.constant) {
    Tensor copy = *constant;
    copy.shape = output.shape;
    AddConstant(value, std::move(copy));
    return;
  }
  // A view reads the elements in the order of its source's shape.
  source = InLayout(source, Layout::ROW_MAJOR, values[source].info.shape);
  values[value].info = {output.type, output.shape};
  values[value].owner = values[source].owner;
}

int32_t Preparer::AddConstant(int32_t value, Tensor tensor) {
  CountBytes(static_cast<int64_t>(tensor.bytes.size()));
  return KeepConstant(value, std::move(tensor));
}

int32_t Preparer::KeepConstant(int32_t value, Tensor tensor) {
  constants.push_back(std::make_unique<Tensor>(std::move(tensor)));
  values[value] = PreparedValue{};
  values[value].info = {constants.back()->type, constants.back()->shape, constants.back().get()};
  return value;
}

int32_t Preparer::NewValue() {
  values.emplace_back();
  return static_cast<int32_t>(values.size() - 1);
}

void Preparer::CountBytes(int64_t bytes) {
  if (bytes > kMaxModelBytes - modelBytes) {
    throw Refusal("the model would hold more than " + std::to_string(kMaxModelBytes >> 20) +
                  " MiB");
  }
  modelBytes += bytes;
}

void Preparer::CheckOutputs(const ModelDescription& description) {
  for (size_t i = 0; i < graph.outputs.size(); ++i) {
    const FeatureDescription& feature = description.outputs[i];
    const Shape& shape = values[graph.outputs[i]].info.shape;
    const int64_t count = ElementCount(shape);
    if (count != static_cast<int64_t>(feature.Count())) {
      throw Refusal("output '" + feature.name + "' has " + std::to_string(count) +
                    " values where the description has " + std::to_string(feature.Count()));
    }
    // An array may have another rank than its description, which then has no height to compare.
    const bool isPlane = feature.kind == FeatureKind::IMAGE && shape.size() >= 2 &&
                         feature.shape.size() >= 2 && shape.back() == feature.Width() &&
                         shape[shape.size() - 2] == feature.Height();
    if (feature.kind == FeatureKind::IMAGE && !isPlane) {
      throw Refusal("output '" + feature.name + "' is not a plane of the described size");
    }
    // The caller reads row-major elements.
    const int32_t output = graph.outputs[i];
    graph.outputs[i] = InLayout(output, Layout::ROW_MAJOR, values[output].info.shape);
  }
}

PreparedModel Prepare(ImportedGraph graph, const ModelDescription& description,
                      const OperatorSet& operators) {
  ApplyGraphRules(graph);
  return Preparer(graph, operators).Prepare(description);
}

}  // namespace ns_qim::runtime
