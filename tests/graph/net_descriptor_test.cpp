/*
 * Checks how EnableBias and FuseActivation find layers by name when several share one. The bias is
 * set on each match, while an activation is offered to the first match alone and refused if that
 * layer cannot take it.
 */
#include "graph/net_descriptor.h"

#include <gtest/gtest.h>

#include <memory>

namespace ns_qim::test {
namespace {

const Shape kShape{1, 2, 3, 3};

const Conv2dLayer& AddConvNamed(NetDescriptor& graph, const char* name, bool canFuseActivation) {
  graph.AddLayer(std::make_unique<Conv2dLayer>(
      name, "in", kShape, kShape, Conv2dParams{.canFuseActivation = canFuseActivation}));
  // The graph owns the layer through a pointer, so the reference stays valid while more layers are
  // added.
  return dynamic_cast<const Conv2dLayer&>(*graph.layers.back());
}

TEST(NetDescriptor, ABiasReachesEveryLayerOfTheNameAndAnActivationOnlyTheFirst) {
  NetDescriptor graph;
  const Conv2dLayer& other = AddConvNamed(graph, "other", true);
  const Conv2dLayer& first = AddConvNamed(graph, "twin", true);
  const Conv2dLayer& second = AddConvNamed(graph, "twin", true);

  graph.EnableBias("twin");
  EXPECT_TRUE(first.hasBias);
  EXPECT_TRUE(second.hasBias);
  EXPECT_FALSE(other.hasBias);

  EXPECT_TRUE(graph.FuseActivation("twin", ACTIVATION_Tanh));
  EXPECT_TRUE(first.fusedActivation);
  EXPECT_EQ(first.activationType, ACTIVATION_Tanh);
  EXPECT_FALSE(second.fusedActivation);
  EXPECT_FALSE(other.fusedActivation);
}

TEST(NetDescriptor, OnlyAConvolutionThatAllowsItTakesAnActivation) {
  NetDescriptor graph;
  graph.AddInput(std::make_unique<InputLayer>("in", kShape));
  graph.AddLayer(std::make_unique<Deconv2dLayer>("deconv", "in", kShape, kShape, Deconv2dParams{}));
  const Conv2dLayer& refusing = AddConvNamed(graph, "twin", false);
  // This twin would accept an activation, but the search must not go on past the first one.
  AddConvNamed(graph, "twin", true);

  // In turn an input, a layer that is no Conv2dLayer, a convolution that forbids fusing and an
  // unknown name.
  for (const char* name : {"in", "deconv", "twin", "absent"}) {
    EXPECT_FALSE(graph.FuseActivation(name, ACTIVATION_ReLU)) << name;
  }
  EXPECT_FALSE(refusing.fusedActivation);
  EXPECT_EQ(refusing.activationType, ACTIVATION_None);
}

}  // namespace
}  // namespace ns_qim::test
