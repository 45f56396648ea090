/*
 * Runs the graph and the plain recurrence on the same seeded weights and visemes for twelve steps,
 * and compares the blend shapes and both states after each. The graph gets its own states back as
 * inputs, so an error in them carries into later steps.
 */
#include <gtest/gtest.h>

#include <vector>

#include "graph/descriptors/lipsync_net_descriptor.h"
#include "tests/graph/descriptors/lipsync_recurrence.h"
#include "tests/support/seeded_weights.h"

namespace ns_qim::test {
namespace {

TEST(LipsyncGraph, FollowsTheRecurrenceWhenItsStateIsFedBack) {
  const LipsyncNetDescriptor graph;
  const std::vector<float> weights = SeededWeights(graph);
  PlainEvaluator evaluator(graph, weights);
  LipsyncRecurrence recurrence(weights);

  // The widths of the thirteen stages add up to 672.
  std::vector<float> h(672);
  std::vector<float> c(672);
  for (uint32_t step = 0; step < 12; ++step) {
    SCOPED_TRACE(testing::Message() << "step " << step);
    const std::vector<float> viseme = SeededValues(15, step);
    const NamedValues outputs = evaluator.Run({{"viseme", viseme}, {"h", h}, {"c", c}});
    h = outputs.at("h_out");
    c = outputs.at("c_out");
    ASSERT_LE(RelativeError(outputs.at("bs"), recurrence.Step(viseme)), kEngineTolerance);
    ASSERT_LE(RelativeError(h, recurrence.H()), kEngineTolerance);
    ASSERT_LE(RelativeError(c, recurrence.C()), kEngineTolerance);
  }
}

}  // namespace
}  // namespace ns_qim::test
