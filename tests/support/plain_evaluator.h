#pragma once

// A second opinion on what a graph computes: naive loops in double precision that share nothing
// with the engine but the graph.

#include <map>
#include <span>
#include <string>
#include <vector>

#include "graph/net_descriptor.h"
#include "tests/support/plain_layers.h"

namespace ns_qim::test {

// Inputs or outputs by name, each in the layout that its layer declares.
using NamedValues = std::map<std::string, std::vector<float>>;

// Meant for sound graphs. Throws a std::exception when a blob or input is missing, a shape does not
// fit, a kind of layer is one the engine lacks, or the weights are not used up exactly.
//
// Where the engine's result depends on the layouts it picks, the evaluator picks one: a fused sum
// leaves its addend as it was, and a reshape shares its input's values unless a side is NHWC.
class PlainEvaluator {
 public:
  // The graph must outlive the evaluator.
  PlainEvaluator(const NetDescriptor& graph, std::vector<float> weights);

  // Memory layers keep their values from one run to the next.
  NamedValues Run(const NamedValues& inputs);

  // What the last run left in a blob, in the order of its dimensions.
  const std::vector<float>& Blob(const std::string& name) const { return *Find(name).values; }

 private:
  const PlainTensor& Find(const std::string& name) const;
  const PlainTensor& InputOf(const Layer& layer) const;
  std::vector<PlainTensor> InputsOf(const Layer& layer) const;
  PlainTensor Compute(const Layer& layer, WeightReader& reader);

  const NetDescriptor& graph;
  std::vector<float> weights;
  std::map<std::string, PlainTensor> blobs;
  std::map<const Layer*, PlainTensor> memories;
};

// One run of a fresh evaluator.
NamedValues Evaluate(const NetDescriptor& graph, const std::vector<float>& weights,
                     const NamedValues& inputs);

// The largest difference as a fraction of the largest expected magnitude. Infinite when the sizes
// differ, nothing is expected or a value is not finite, so that such a comparison cannot pass.
double RelativeError(std::span<const float> actual, std::span<const float> expected);

// The RelativeError that the engine has to stay within.
constexpr double kEngineTolerance = 1e-4;

}  // namespace ns_qim::test
