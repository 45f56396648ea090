#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/compiled_model.h"

namespace ns_qim {

// A loaded model, and what its predictions keep from frame to frame.
struct CoreMlSession {
  std::unique_ptr<CompiledModel> model;
  // These two point into the model.
  std::span<const FeatureDescription> inputDescriptions;
  std::span<const FeatureDescription> outputDescriptions;  // Kept, but nothing reads it.
  // The copied outputs, which the network's records point into, for a model that does not keep
  // the arrays of its results.
  std::map<std::string, std::vector<uint8_t>, std::less<>> outputBuffers;
  std::span<const Feature> lastResult;  // Points into the model.
  uint8_t pixelBufferOutputs = 0;

  // One entry per input, so that a prediction allocates nothing.
  std::vector<Feature> inputFeatures;
  std::vector<PixelBuffer> inputImages;
  // Records of the last successful prediction may point into these until the next one succeeds.
  std::vector<std::vector<uint8_t>> outgrownBuffers;
};

}  // namespace ns_qim
