// Loads a compiled model and runs it a given number of times on the calling thread, for counting
// the instructions of one prediction on an emulated processor: run it with two counts and take
// the difference, which leaves the load and the process's start out.
//
//   predict_count FOLDER PREDICTIONS
#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/compiled_model.h"

namespace {

constexpr int kUsage = 2;
constexpr int kRefused = 3;
constexpr int kFailedRun = 4;

}  // namespace

int main(int argc, char** argv) {
  using namespace ns_qim;
  int predictions = 0;
  const std::string_view count = argc == 3 ? argv[2] : "";
  if (std::from_chars(count.data(), count.data() + count.size(), predictions).ec != std::errc{} ||
      predictions < 0) {
    std::fprintf(stderr, "usage: predict_count FOLDER PREDICTIONS\n");
    return kUsage;
  }
  const LoadedModel loaded = LoadCompiledModel(argv[1], std::nullopt);
  if (!loaded.model) {
    std::fprintf(stderr, "refused: %s\n", loaded.errorText.c_str());
    return kRefused;
  }
  CompiledModel& model = *loaded.model;
  // The values of runtime_bench, so that both count the same work: 0 to 255, clear of subnormals.
  std::vector<std::vector<float>> values;
  std::vector<Feature> features;
  for (const FeatureDescription& input : model.Description().inputs) {
    std::vector<float>& filled = values.emplace_back(input.Count());
    for (size_t i = 0; i < filled.size(); ++i) filled[i] = static_cast<float>(i * 37 % 256);
    features.push_back({input.name, MultiArray(filled)});
  }
  for (int i = 0; i < predictions; ++i) {
    if (!model.ProvideFeatures(features) || !model.Predict()) {
      std::fprintf(stderr, "prediction %d failed\n", i);
      return kFailedRun;
    }
  }
  return 0;
}
