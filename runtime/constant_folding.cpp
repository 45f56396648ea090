// A node whose operands are all known at load runs then, once, on row-major operands; what it
// computes becomes constants, and the node never reaches the program.
#include "runtime/constant_folding.h"

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "runtime/limits.h"
#include "runtime/program.h"
#include "runtime/shapes.h"

namespace ns_qim::runtime {

using Kind = OutputDeclaration::Kind;

// The results are allocated first, then the step runs over views of the constant operands and of
// those results, and last the results move into the plan. Without a step nothing runs and no work
// is counted.
void FoldConstants(LayoutPlan& plan, const GraphNode& node, const NodeRequests& requests,
                   Step* step, int64_t& foldingWork) {
  const size_t inputCount = node.inputs.size();
  std::vector<std::unique_ptr<Tensor>> results(node.outputs.size());
  std::vector<Shape> shapes;
  for (const int32_t input : node.inputs) {
    shapes.push_back(input == kAbsent ? Shape() : plan.values[input].info.shape);
  }
  for (size_t i = 0; i < results.size(); ++i) {
    const OutputDeclaration& output = requests.outputs[i];
    // A result that is not computed still gets an empty shape, so that result i keeps its place at
    // inputCount + i.
    shapes.push_back(output.kind == Kind::COMPUTED ? output.shape : Shape());
    if (output.kind != Kind::COMPUTED) continue;
    // Counted before the memory is taken, and so kept below without counting again.
    plan.CountBytes(ElementCount(output.shape) * static_cast<int64_t>(ElementSize(output.type)));
    results[i] = std::make_unique<Tensor>(output.type, output.shape);
  }
  if (step) {
    // The limit is compared by subtraction because foldingWork + requests.work could overflow for
    // a huge request.
    if (requests.work > kMaxWorkAtLoad - foldingWork) {
      PrepareContext::Refuse("folding the constants would take more than " +
                             PowerOfTwoText(kMaxWorkAtLoad) + " operations");
    }
    foldingWork += requests.work;
    // Such a step gets operands and results of one rank: beside a shape [2, 3, 4], a shape [4]
    // becomes [1, 1, 4]. Absent entries stay empty.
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
          node.inputs[i] == kAbsent ? nullptr : plan.values[node.inputs[i]].info.constant;
      // A view holds only a mutable pointer, hence the cast. Other nodes may read the same
      // constant, so a step must not write to its operands.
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
    // The step's failure is read from this counter, so it must be taken right before the run and
    // compared right after.
    const uint64_t failedBefore = FailedRuns();
    step->Run(all.first(inputCount), all.last(results.size()),
              {scratch.get(), requests.scratchBytes});
    if (FailedRuns() != failedBefore) PrepareContext::Refuse("folding its constants failed");
  }
  // Nothing is defined in the plan until the run has succeeded, so a refusal leaves no
  // half-computed constants in it.
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      plan.KeepConstant(node.outputs[i], std::move(*results[i]));
    } else {
      plan.DefineDeclared(node, requests.outputs[i], node.outputs[i]);
    }
  }
}

}  // namespace ns_qim::runtime
