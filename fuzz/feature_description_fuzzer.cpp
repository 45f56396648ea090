/*
 * Hands the raw bytes to the feature description parser and, when it accepts them, holds the
 * result to the limits on kinds, names and shapes; a refusal is a valid outcome.
 */
#include <set>

#include "fuzz/check.h"
#include "platform/feature_description.h"

namespace ns_qim::fuzz {
namespace {

// What the runtime takes for granted when it sizes and fills its buffers.
void CheckFeature(const FeatureDescription& feature, bool isInput) {
  Check(feature.kind != FeatureKind::OTHER, "a feature has a kind");
  Check(!feature.shape.empty() && feature.shape.size() <= 8, "a shape has 1 to 8 extents");
  int64_t count = 1;
  for (const int32_t extent : feature.shape) {
    count *= extent;
    // Checked after every factor, so the product cannot overflow: it is at most 2^26 before it
    // meets the next 32-bit extent.
    Check(count > 0 && count <= 1 << 26, "a shape has 1 to 2^26 elements");
  }
  if (feature.kind != FeatureKind::IMAGE) return;
  const int64_t channels = feature.Channels();
  Check(channels == 1 || (isInput && channels == 3), "an image is gray, or a colour input");
  Check(count == channels * feature.Height() * feature.Width(), "an image is a single one");
}

void CheckSide(const std::vector<FeatureDescription>& features, bool isInput) {
  Check(!features.empty(), "a side has a feature");
  std::set<std::string> names;
  for (const FeatureDescription& feature : features) {
    // insert reports false for a name already seen. The set belongs to one side, so an input and
    // an output may share a name.
    Check(!feature.name.empty() && names.insert(feature.name).second, "a name is its own");
    CheckFeature(feature, isInput);
  }
}

}  // namespace
}  // namespace ns_qim::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (const auto description = ns_qim::ParseFeatureDescription({data, size})) {
    ns_qim::fuzz::CheckSide(description->inputs, /*isInput=*/true);
    ns_qim::fuzz::CheckSide(description->outputs, /*isInput=*/false);
  }
  return 0;
}
