// An activation that is fused or works in place must not change what anything else reads.

#include <gtest/gtest.h>

#include "tests/graph/loaders/loaded_model.h"

namespace ns_qim::test {
namespace {

using Blob = ReferenceNet::Blob;

// The build function adds layers and outputs to a net that already holds `source`. The lambdas
// below capture nothing, so they convert to plain function pointers.
struct Pattern {
  const char* name;
  void (*build)(ReferenceNet& net, const Blob& source, ActivationType type);
};

const Pattern kPatterns[] = {
    {"a later layer reads the source",
     [](ReferenceNet& net, const Blob& source, ActivationType type) {
       // A braced list is evaluated left to right, so the activation is added before the sum,
       // which must still see the source unchanged.
       net.Output("a", net.Sum({net.Activate(source, type), source}));
     }},
    {"an earlier layer reads the source",
     [](ReferenceNet& net, const Blob& source, ActivationType type) {
       // Here the sum is added first, which makes the activation the last layer to read the
       // source.
       net.Output("a", net.Sum({source, source}));
       net.Output("b", net.Activate(source, type));
     }},
    {"an output reads the source",
     [](ReferenceNet& net, const Blob& source, ActivationType type) {
       net.Output("a", source);
       net.Output("b", net.Activate(source, type));
     }},
    {"an earlier reshape of the source is read later",
     [](ReferenceNet& net, const Blob& source, ActivationType type) {
       // The flattened blob may share the source's buffer, so an activation that writes over the
       // source would alter this output as well.
       net.Output("a", net.Flatten(source));
       net.Output("b", net.Activate(source, type));
     }},
    {"the activation reads a reshape of the source",
     [](ReferenceNet& net, const Blob& source, ActivationType type) {
       net.Output("a", net.Activate(net.Flatten(source), type));
       net.Output("b", net.Sum({source, source}));
     }},
    {"two reshapes share the source",
     [](ReferenceNet& net, const Blob& source, ActivationType type) {
       net.Output("a", net.Flatten(source));
       net.Output("b", net.Activate(net.Flatten(source), type));
     }},
    {"the result of an activation is read around a second one",
     [](ReferenceNet& net, const Blob& source, ActivationType type) {
       // The second activation reads `first`, and the sum needs its value after that, so the
       // second must not work in place.
       const Blob first = net.Activate(source, type);
       net.Output("a", net.Sum({net.Activate(first, type), first}));
     }},
};

TEST(SharedBuffers, OtherReadersKeepTheirValues) {
  for (const Pattern& pattern : kPatterns) {
    for (const ActivationType type :
         {ACTIVATION_ReLU, ACTIVATION_Sigmoid, ACTIVATION_ReLU6, ACTIVATION_Tanh}) {
      // A sum of inputs keeps the plain layout, so that a reshape really shares its buffer.
      for (const std::string source : {"sum", "convolution", "convolution with bias"}) {
        SCOPED_TRACE(testing::Message() << pattern.name << ", " << source << ", type " << type);
        ReferenceNet net;
        const Blob input = net.Input("input", {1, 4, 3, 5});
        pattern.build(net,
                      source == "sum" ? net.Sum({input, input})
                                      : net.Conv(input, 8, {.hasBias = source.ends_with("bias")}),
                      type);
        // ReLU and Sigmoid go through the IR description, ReLU6 and Tanh through the YAML one, so
        // both loaders meet each pattern with each source.
        const bool isIrType = type == ACTIVATION_ReLU || type == ACTIVATION_Sigmoid;
        ExpectComputes(isIrType ? DescribeAsIr(net, net.Weights(), TensorType::F32)
                                : DescribeAsYaml(net, net.Weights(), TensorType::F32),
                       net);
      }
    }
  }
}

TEST(SharedBuffers, TheLastReaderStillWorksInPlace) {
  ReferenceNet net;
  const Blob input = net.Input("input", {1, 4, 3, 5});
  // The sum reads the input before the activations do, so no later reader is left to protect.
  net.Output("a", net.Sum({input, input}));
  net.Output("b",
             net.Activate(net.Activate(net.Flatten(input), ACTIVATION_Tanh), ACTIVATION_ReLU6));

  const LoadedModel model(DescribeAsYaml(net, {}, TensorType::F32));
  // Layers keep the order in which they were added: sum 0, reshape 1, Tanh 2 and ReLU6 3, the last
  // of which is loaded as a ClipLayer.
  EXPECT_TRUE(dynamic_cast<ActivationLayer&>(*model.graph->layers.at(2)).inPlace);
  EXPECT_TRUE(dynamic_cast<ClipLayer&>(*model.graph->layers.at(3)).inPlace);
}

}  // namespace
}  // namespace ns_qim::test
