// Networks on the compiled-model runtime, on the calling thread, without the methods around them:
// the time of one prediction, and the load of the demo's STANDARD model. runtime_models.py lays
// the networks out, and its ONNX files let other runtimes be timed on the same graphs. A frame of
// the demo's STANDARD tier through the public interface is core_ml_bench's Portrait/DemoStandard.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/compiled_model.h"

namespace ns_qim {
namespace {

std::string Folder(const char* name) { return std::string(QIM_RUNTIME_MODELS) + "/" + name; }

// Without the folder there is nothing to time; a refusal tells what the runtime lacks.
LoadedModel Load(benchmark::State& state, const char* name) {
  if (!std::filesystem::exists(Folder(name))) {
    state.SkipWithError("no such model; the demo's needs scripts/demo");
    return {};
  }
  LoadedModel loaded = LoadCompiledModel(Folder(name), std::nullopt);
  if (!loaded.model) state.SkipWithError(("refused: " + loaded.errorText).c_str());
  return loaded;
}

void Predict(benchmark::State& state, const char* name) {
  const LoadedModel loaded = Load(state, name);
  if (!loaded.model) return;
  CompiledModel& model = *loaded.model;
  // Values from 0 to 255, which suit a frame and keep every network clear of subnormals.
  std::vector<std::vector<float>> values;
  std::vector<Feature> features;
  for (const FeatureDescription& input : model.Description().inputs) {
    std::vector<float>& filled = values.emplace_back(input.Count());
    for (size_t i = 0; i < filled.size(); ++i) filled[i] = static_cast<float>(i * 37 % 256);
    features.push_back({input.name, MultiArray(filled)});
  }
  for ([[maybe_unused]] auto run : state) {
    if (!model.ProvideFeatures(features) || !model.Predict()) {
      state.SkipWithError("a prediction failed");
      break;
    }
  }
}
BENCHMARK_CAPTURE(Predict, MobileNetV2_96x96, "mobilenet_v2_96");
BENCHMARK_CAPTURE(Predict, ResNet18_96x96, "resnet18_96");
BENCHMARK_CAPTURE(Predict, LRASPP_256x144, "lraspp_256x144");
BENCHMARK_CAPTURE(Predict, LSTM672, "lstm_672");
BENCHMARK_CAPTURE(Predict, DemoStandard, "demo_standard");
BENCHMARK_CAPTURE(Predict, DilatedPyramid_9x16, "dilated_pyramid_9x16");
BENCHMARK_CAPTURE(Predict, Dense3x3_64_80x80, "dense_3x3_64_80x80");
BENCHMARK_CAPTURE(Predict, BatchedProjection_64x256x768, "batched_projection");
BENCHMARK_CAPTURE(Predict, NormalisedBlocks_48x192, "normalised_blocks_48x192");
BENCHMARK_CAPTURE(Predict, QuantizedMobileNetV2_224x224, "quantized_mobilenet_v2_224");
// Full-size networks, as they are usually compared between runtimes.
BENCHMARK_CAPTURE(Predict, ResNet50_224x224, "resnet50_224");
BENCHMARK_CAPTURE(Predict, MobileNetV3Large_224x224, "mobilenet_v3_large_224");
BENCHMARK_CAPTURE(Predict, MobileNetV3Small_224x224, "mobilenet_v3_small_224");
BENCHMARK_CAPTURE(Predict, EfficientNetB0_224x224, "efficientnet_b0_224");
BENCHMARK_CAPTURE(Predict, RegNetY400MF_224x224, "regnet_y_400mf_224");
BENCHMARK_CAPTURE(Predict, ShuffleNetV2_224x224, "shufflenet_v2_224");
BENCHMARK_CAPTURE(Predict, SqueezeNet11_224x224, "squeezenet_1_1_224");
BENCHMARK_CAPTURE(Predict, DeepLabV3_256x144, "deeplabv3_256x144");
BENCHMARK_CAPTURE(Predict, TransformerEncoder_4x256_64, "transformer_encoder_64");
BENCHMARK_CAPTURE(Predict, GRU256_64, "gru_256_64");
BENCHMARK_CAPTURE(Predict, PreNormEncoder_2x128_32, "pre_norm_encoder_32");
BENCHMARK_CAPTURE(Predict, LSTM2x128Bidirectional_50, "lstm_2x128_bidirectional_50");

// Reading the files included, as a method's load reads them.
void LoadDemoStandard(benchmark::State& state) {
  for ([[maybe_unused]] auto load : state) {
    if (!Load(state, "demo_standard").model) break;
  }
}
BENCHMARK(LoadDemoStandard)->UseRealTime();

}  // namespace
}  // namespace ns_qim

BENCHMARK_MAIN();
