// The load of each network that runtime_models.py lays out, reading its files included, and the
// memory that a load and one prediction take. Every folder of the models' directory is a
// benchmark; `--models=DIR` times another directory of the same layout.
//
// Counters, in MiB above the resident memory before the load: "peak", the highest point of the
// first load and its prediction, and "kept", what stays resident while the model is loaded; and
// "first_ms", the time of that first load, which also sets up what later loads find ready. They
// are measured once, before the timed loads, so a fair figure for one network comes from a process
// that runs only its benchmark (--benchmark_filter=Load/NAME/): what an earlier network left in
// the heap would otherwise lower the next one's peak.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/compiled_model.h"

namespace ns_qim {
namespace {

constexpr double kMiB = 1 << 20;

// A line of /proc/self/status in bytes, or -1 where the system does not give it.
double StatusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) * 1024;
  }
  return -1;
}

// Starts the next peak of resident memory from what is resident now.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

bool PredictOnce(CompiledModel& model) {
  std::vector<std::vector<float>> values;
  std::vector<Feature> features;
  for (const FeatureDescription& input : model.Description().inputs) {
    std::vector<float>& filled = values.emplace_back(input.Count());
    for (size_t i = 0; i < filled.size(); ++i) filled[i] = static_cast<float>(i * 37 % 256) / 64;
    features.push_back({input.name, MultiArray(filled)});
  }
  return model.ProvideFeatures(features) && model.Predict();
}

void Load(benchmark::State& state, const std::string& folder) {
  {
#if defined(__GLIBC__)
    malloc_trim(0);  // What the benchmark library or an earlier network freed is not the load's.
#endif
    ResetPeak();
    const double before = StatusBytes("VmRSS:");
    const auto start = std::chrono::steady_clock::now();
    LoadedModel loaded = LoadCompiledModel(folder, std::nullopt);
    const std::chrono::duration<double, std::milli> first =
        std::chrono::steady_clock::now() - start;
    if (!loaded.model) {
      state.SkipWithError(("refused: " + loaded.errorText).c_str());
      return;
    }
    if (!PredictOnce(*loaded.model)) {
      state.SkipWithError("a prediction failed");
      return;
    }
    state.counters["peak"] = (StatusBytes("VmHWM:") - before) / kMiB;
    state.counters["kept"] = (StatusBytes("VmRSS:") - before) / kMiB;
    state.counters["first_ms"] = first.count();
  }
  // The model's end is not part of its load.
  for ([[maybe_unused]] auto load : state) {
    LoadedModel loaded = LoadCompiledModel(folder, std::nullopt);
    benchmark::DoNotOptimize(loaded.model.get());
    state.PauseTiming();
    loaded.model.reset();
    state.ResumeTiming();
  }
}

// Takes --models=DIR out of the arguments before the benchmark library sees them.
std::string ModelsFolder(int& argc, char** argv) {
  std::string folder = QIM_RUNTIME_MODELS;
  constexpr std::string_view kFlag = "--models=";
  const auto end = std::remove_if(argv + 1, argv + argc, [&](const char* argument) {
    if (std::string_view(argument).rfind(kFlag, 0) != 0) return false;
    folder = argument + kFlag.size();
    return true;
  });
  argc = static_cast<int>(end - argv);
  return folder;
}

}  // namespace
}  // namespace ns_qim

int main(int argc, char** argv) {
  const std::string models = ns_qim::ModelsFolder(argc, argv);
  std::vector<std::filesystem::path> folders;
  if (std::filesystem::is_directory(models)) {
    for (const auto& entry : std::filesystem::directory_iterator(models)) {
      if (std::filesystem::exists(entry.path() / "model.espresso.net")) {
        folders.push_back(entry.path());
      }
    }
  }
  std::sort(folders.begin(), folders.end());
  for (const std::filesystem::path& folder : folders) {
    benchmark::RegisterBenchmark(
        ("Load/" + folder.filename().string()).c_str(),
        [folder](benchmark::State& state) { ns_qim::Load(state, folder.string()); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
