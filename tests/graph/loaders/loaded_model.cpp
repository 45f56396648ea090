/*
 * Turns a description into a loaded graph with the loader of its format, and checks such a graph
 * by running it on the engine. The check feeds the same seeded inputs to the engine and to the
 * plain evaluator, then compares the outputs by name.
 */
#include "tests/graph/loaders/loaded_model.h"

#include "engine/mkl/mkl_network.h"
#include "tests/support/codes.h"
#include "tests/support/seeded_weights.h"

namespace ns_qim::test {

LoadedModel::LoadedModel(const Description& description)
    : result(description.type == ModelFileType::IR_XML
                 ? LoadIrDescription(caches, record, graph, BytesOf(description.text),
                                     description.weights)
                 : LoadYamlDescription(caches, record, graph, BytesOf(description.text),
                                       description.weights)) {}

void ExpectComputes(const Description& description, const ReferenceNet& net) {
  const LoadedModel model(description);
  ASSERT_CODE(model.result, kSuccess);
  MKLNetwork network(model.record);
  ASSERT_CODE(network.Init(), kSuccess) << network.errorText;

  NamedValues values = SeededInputs(net.graph);
  TensorMap inputs;
  // The tensors point into `values`, so its buffers must stay where they are until the engine has
  // run.
  for (auto& [name, input] : values) {
    inputs[name] = {TensorType::F32, input.data(), static_cast<uint32_t>(input.size())};
  }
  ASSERT_CODE(network.Run(inputs), kSuccess);

  for (const auto& [name, expected] : Evaluate(net.graph, net.Weights(), values)) {
    const TensorDesc& output = network.outputs.at(name);
    EXPECT_LT(RelativeError({static_cast<const float*>(output.data), output.count}, expected),
              kEngineTolerance)
        << name;
  }
}

}  // namespace ns_qim::test
