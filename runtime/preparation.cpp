#include "runtime/preparation.h"

#include <algorithm>
#include <string>

#include "runtime/buffer_plan.h"
#include "runtime/limits.h"
#include "runtime/node_context.h"
#include "runtime/refusal.h"

namespace ns_qim::runtime {
namespace {

using Kind = OutputDeclaration::Kind;

// Buffers start at multiples of this many bytes, which suits every vector width.
constexpr size_t kAlignment = 64;

struct PreparedValue {
  ValueInfo info;           // In the graph's order of dimensions; the values where known.
  int32_t owner = kAbsent;  // The value whose buffer holds the elements; kAbsent for a constant.
  Layout layout = Layout::ROW_MAJOR;
};

const OperatorEntry& FindOperator(const std::string& name, int opset) {
  bool known = false;
  for (const std::span<const OperatorEntry> table :
       {StructuralOperators(), ElementwiseOperators(), HeavyOperators()}) {
    for (const OperatorEntry& entry : table) {
      if (entry.name != name) continue;
      known = true;
      if (entry.firstOpset <= opset && opset <= entry.lastOpset) return entry;
    }
  }
  const std::string where = known ? " at opset " + std::to_string(opset) : std::string();
  PrepareContext::Refuse("operator " + name + " is not supported" + where);
}

Shape WithLeadingOnes(const Shape& shape, size_t rank) {
  Shape padded(rank - std::min(rank, shape.size()), 1);
  padded.insert(padded.end(), shape.begin(), shape.end());
  return padded;
}

size_t RoundedUp(size_t bytes) { return (bytes + kAlignment - 1) / kAlignment * kAlignment; }

class Preparer {
 public:
  explicit Preparer(ImportedGraph& graph) : graph(graph), values(graph.valueNames.size()) {}

  PreparedModel Prepare(const ModelDescription& description) {
    for (auto& [value, tensor] : graph.constants) AddConstant(value, std::move(tensor));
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

 private:
  void PrepareNode(size_t index) {
    const GraphNode& node = graph.nodes[index];
    if (node.opType == "Constant") return;  // The import has made its value a constant.
    std::vector<const ValueInfo*> inputs;
    bool allConstant = true;
    for (const int32_t input : node.inputs) {
      inputs.push_back(input == kAbsent ? nullptr : &values[input].info);
      allConstant = allConstant && (input == kAbsent || values[input].info.constant);
    }
    NodeContext context(node, graph.opset, std::move(inputs));
    try {
      std::unique_ptr<Step> step = FindOperator(node.opType, graph.opset).prepare(context);
      context.CheckDeclared();
      const bool computes = std::ranges::any_of(context.Requests().outputs, [](const auto& output) {
        return output.kind == Kind::COMPUTED;
      });
      if (computes && !step) PrepareContext::Refuse("the operator gave no step for its results");
      if (!computes) step.reset();
      if (allConstant) return Fold(node, context.Requests(), step.get());
      if (step) step = Claim(context, std::move(step));
      Record(node, context.Requests(), std::move(step));
    } catch (const Unsupported& why) {
      RefuseNode(graph, index, why.what());
    }
  }

  // A primitive library may offer a faster step; one that declines or refuses changes nothing.
  static std::unique_ptr<Step> Claim(NodeContext& context, std::unique_ptr<Step> plain) {
    for (const ClaimEntry& entry : AcceleratedOperators()) {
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

  // Runs the step now, on row-major operands, and keeps what it computes.
  void Fold(const GraphNode& node, const NodeRequests& requests, Step* step) {
    std::vector<std::unique_ptr<Tensor>> results(node.outputs.size());
    for (size_t i = 0; i < results.size(); ++i) {
      const OutputDeclaration& output = requests.outputs[i];
      if (output.kind == Kind::COMPUTED) {
        CountBytes(static_cast<int64_t>(ElementCount(output.shape) * ElementSize(output.type)));
        results[i] = std::make_unique<Tensor>(output.type, output.shape);
      }
    }
    if (step) {
      if (requests.work > kMaxWorkAtLoad - foldingWork) {
        PrepareContext::Refuse("folding the constants would take more than 2^34 operations");
      }
      foldingWork += requests.work;
      std::vector<Shape> shapes;
      for (const int32_t input : node.inputs) {
        shapes.push_back(input == kAbsent ? Shape() : values[input].info.shape);
      }
      for (const auto& result : results) shapes.push_back(result ? result->shape : Shape());
      if (requests.layoutFree) PadRanks(shapes);
      std::vector<TensorView> views;
      for (size_t i = 0; i < node.inputs.size(); ++i) {
        const Tensor* constant =
            node.inputs[i] == kAbsent ? nullptr : values[node.inputs[i]].info.constant;
        views.push_back(constant ? TensorView{constant->type, shapes[i],
                                              const_cast<std::byte*>(constant->bytes.data())}
                                 : TensorView{});
      }
      for (size_t i = 0; i < results.size(); ++i) {
        Tensor* result = results[i].get();
        views.push_back(result
                            ? TensorView{result->type, shapes[views.size()], result->bytes.data()}
                            : TensorView{});
      }
      const AlignedBlock scratch = AllocateAligned(requests.scratchBytes);
      const std::span<const TensorView> all(views);
      step->Run(all.first(node.inputs.size()), all.last(results.size()),
                {scratch.get(), requests.scratchBytes});
    }
    for (size_t i = 0; i < results.size(); ++i) {
      const OutputDeclaration& output = requests.outputs[i];
      if (output.kind == Kind::COMPUTED) {
        AddConstant(node.outputs[i], std::move(*results[i]));
      } else {
        DefineDeclared(node, output, node.outputs[i]);
      }
    }
  }

  // Every operand of a step that broadcasts by position gets the same rank.
  static void PadRanks(std::vector<Shape>& shapes) {
    size_t rank = 0;
    for (const Shape& shape : shapes) rank = std::max(rank, shape.size());
    for (Shape& shape : shapes) {
      if (!shape.empty() || rank == 0) shape = WithLeadingOnes(shape, rank);
    }
  }

  void Record(const GraphNode& node, const NodeRequests& requests, std::unique_ptr<Step> step) {
    for (size_t i = 0; i < node.outputs.size(); ++i) {
      const OutputDeclaration& output = requests.outputs[i];
      const int32_t value = node.outputs[i];
      if (output.kind != Kind::COMPUTED) {
        DefineDeclared(node, output, value);
        continue;
      }
      values[value].info = {output.type, output.shape};
      values[value].owner = value;
      values[value].layout = output.layout;
    }
    if (!step) return;
    if (requests.work > kMaxWorkPerRun - workPerRun) {
      PrepareContext::Refuse("a run would take more than 2^36 operations");
    }
    workPerRun += requests.work;
    scratchBytes = std::max(scratchBytes, requests.scratchBytes);
    steps.push_back({std::move(step), node.inputs, node.outputs, requests.layoutFree});
  }

  // A constant or a view, of whatever the node's inputs are.
  void DefineDeclared(const GraphNode& node, const OutputDeclaration& output, int32_t value) {
    if (output.kind == Kind::CONSTANT) return AddConstant(value, Tensor(output.constant));
    const PreparedValue& source = values[node.inputs[output.input]];
    if (source.info.constant) {
      Tensor copy = *source.info.constant;
      copy.shape = output.shape;
      return AddConstant(value, std::move(copy));
    }
    values[value].info = {output.type, output.shape};
    values[value].owner = source.owner;
  }

  void AddConstant(int32_t value, Tensor tensor) {
    CountBytes(static_cast<int64_t>(tensor.bytes.size()));
    constants.push_back(std::make_unique<Tensor>(std::move(tensor)));
    values[value].info = {constants.back()->type, constants.back()->shape, constants.back().get()};
    values[value].owner = kAbsent;
  }

  void CountBytes(int64_t bytes) {
    if (bytes > kMaxModelBytes - modelBytes) {
      throw Refusal("the model would hold more than " + std::to_string(kMaxModelBytes >> 20) +
                    " MiB");
    }
    modelBytes += bytes;
  }

  void CheckOutputs(const ModelDescription& description) {
    for (size_t i = 0; i < graph.outputs.size(); ++i) {
      const FeatureDescription& feature = description.outputs[i];
      const Shape& shape = values[graph.outputs[i]].info.shape;
      const int64_t count = ElementCount(shape);
      if (count != static_cast<int64_t>(feature.Count())) {
        throw Refusal("output '" + feature.name + "' has " + std::to_string(count) +
                      " values where the description has " + std::to_string(feature.Count()));
      }
      const bool isPlane = shape.size() >= 2 && shape.back() == feature.Width() &&
                           shape[shape.size() - 2] == feature.Height();
      if (feature.kind == FeatureKind::IMAGE && !isPlane) {
        throw Refusal("output '" + feature.name + "' is not a plane of the described size");
      }
    }
  }

  struct PendingStep {
    std::unique_ptr<Step> step;
    std::vector<int32_t> inputs;
    std::vector<int32_t> outputs;
    bool layoutFree = false;
  };

  PreparedModel Build();

  ImportedGraph& graph;
  std::vector<PreparedValue> values;
  std::vector<std::unique_ptr<Tensor>> constants;
  std::vector<PendingStep> steps;
  int64_t modelBytes = 0;
  int64_t workPerRun = 0;
  int64_t foldingWork = 0;
  size_t scratchBytes = 0;
};

// Step numbers for the lifetimes: 0 writes the inputs, i + 1 is step i, and the last one reads the
// results.
PreparedModel Preparer::Build() {
  const size_t resultsRead = steps.size() + 1;
  std::vector<int32_t> bufferOf(values.size(), kAbsent);
  std::vector<BufferLifetime> lifetimes;
  const auto use = [&](int32_t value, size_t step) {
    if (value == kAbsent || values[value].owner == kAbsent) return;
    const int32_t owner = values[value].owner;
    if (bufferOf[owner] == kAbsent) {
      bufferOf[owner] = static_cast<int32_t>(lifetimes.size());
      const PreparedValue& owned = values[owner];
      const size_t bytes =
          static_cast<size_t>(ElementCount(owned.info.shape)) * ElementSize(owned.info.type);
      lifetimes.push_back({RoundedUp(bytes), step, step});
    }
    BufferLifetime& lifetime = lifetimes[bufferOf[owner]];
    lifetime.firstStep = std::min(lifetime.firstStep, step);
    lifetime.lastStep = std::max(lifetime.lastStep, step);
  };
  for (const int32_t input : graph.inputs) use(input, 0);
  for (size_t i = 0; i < steps.size(); ++i) {
    for (const int32_t output : steps[i].outputs) use(output, i + 1);
    for (const int32_t input : steps[i].inputs) use(input, i + 1);
  }
  for (const int32_t output : graph.outputs) use(output, resultsRead);

  const BufferPlan plan = PlanBuffers(lifetimes);
  CountBytes(static_cast<int64_t>(plan.size));
  CountBytes(static_cast<int64_t>(scratchBytes));

  std::vector<ValueStorage> storage(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const PreparedValue& value = values[i];
    storage[i].type = value.info.type;
    storage[i].shape = value.info.shape;
    storage[i].constant = value.info.constant;
    if (value.owner != kAbsent && bufferOf[value.owner] != kAbsent) {
      storage[i].buffer = static_cast<size_t>(bufferOf[value.owner]);
    }
  }

  std::vector<ProgramStep> program;
  for (PendingStep& pending : steps) {
    ProgramStep& step = program.emplace_back();
    step.step = std::move(pending.step);
    step.inputs = pending.inputs;
    step.outputs = pending.outputs;
    std::vector<Shape> shapes;
    for (const int32_t value : step.inputs)
      shapes.push_back(value == kAbsent ? Shape() : storage[value].shape);
    for (const int32_t value : step.outputs) shapes.push_back(storage[value].shape);
    if (pending.layoutFree) PadRanks(shapes);
    step.inputShapes.assign(shapes.begin(),
                            shapes.begin() + static_cast<ptrdiff_t>(step.inputs.size()));
    step.outputShapes.assign(shapes.begin() + static_cast<ptrdiff_t>(step.inputs.size()),
                             shapes.end());
  }

  PreparedModel prepared;
  prepared.inputs = graph.inputs;
  prepared.outputs = graph.outputs;
  for (const int32_t output : graph.outputs)
    prepared.outputTypes.push_back(values[output].info.type);
  prepared.workPerRun = workPerRun;
  prepared.bytes = modelBytes;
  prepared.program =
      std::make_unique<Program>(std::move(constants), std::move(storage), std::move(program),
                                plan.offsets, plan.size, scratchBytes);
  return prepared;
}

}  // namespace

PreparedModel Prepare(ImportedGraph graph, const ModelDescription& description) {
  return Preparer(graph).Prepare(description);
}

}  // namespace ns_qim::runtime
