// The methods of the CPU engine through the public interface; the built-in graphs with seeded
// weights.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/pacing.h"
#include "graph/descriptors/hand_detection_net_descriptor.h"
#include "graph/descriptors/hand_landmark_net_descriptor.h"
#include "graph/descriptors/landmark_net_descriptor.h"
#include "graph/descriptors/lipsync_net_descriptor.h"
#include "tests/api/small_method.h"
#include "tests/support/host.h"
#include "tests/support/sandbox.h"
#include "tests/support/seeded_weights.h"

namespace ns_qim::test {
namespace {

struct Subject {
  std::string name;
  MethodId id;
  const char* weightsFile;
  std::shared_ptr<NetDescriptor> graph;
  size_t boundOutputs;  // The method binds the graph's first input, then this many of its outputs.
};

// A benchmark that timed a failure would give a splendid figure.
void Require(ErrorCode result) {
  if (result != kSuccess) throw std::runtime_error("result " + std::to_string(result));
}

// Without what the allocator merely keeps at hand.
double ResidentMiB() {
  malloc_trim(0);
  double pages = 0;
  std::ifstream("/proc/self/statm") >> pages >> pages;
  return pages * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// A host with the subject's weights installed and its buffers at hand.
class Session {
 public:
  explicit Session(const Subject& subject) : id(subject.id) {
    const NetDescriptor& graph = *subject.graph;
    sandbox.InstallResource(subject.weightsFile, BytesOf(SeededWeights(graph)));

    const Shape& input = graph.inputs.at(0)->outShape;
    if (input.size() == 4) {
      image = std::make_unique<Image>(input[3], input[2]);
      std::ranges::generate(image->bytes, std::mt19937());
      bindings.push_back(&image->frame);
    } else {
      bindings.push_back(&buffers.emplace_back(ElementCount(input), 0.5F).desc);
    }
    for (size_t i = 0; i < subject.boundOutputs; ++i) {
      bindings.push_back(&buffers.emplace_back(ElementCount(graph.outputs.at(i)->outShape)).desc);
    }
  }

  // Up to and including the first frame. Some methods answer a failed load with zeros alone.
  void Start() {
    Require(host.CreateAndWait(id, BackendFlag::MKLDNN));
    Require(host.Bind(id, bindings));
    Run();
    if (buffers.back().All(0)) throw std::runtime_error("the model did not load");
  }
  void Run() { Require(host->RunMethod(id)); }
  void Stop() { Require(host->DestroyMethod(id)); }

 private:
  MethodId id;
  Sandbox sandbox;
  std::unique_ptr<Image> image;
  std::deque<Buffer<float>> buffers;
  std::vector<void*> bindings;
  Host host;
};

// Frames back to back, input conversion included.
void Frame(benchmark::State& state, const Subject& subject) {
  Session session(subject);
  session.Start();
  for (auto _ : state) session.Run();
}

// From CreateMethod to the first result, and the memory that the process has gained by then.
void Load(benchmark::State& state, const Subject& subject) {
  Session session(subject);
  double addedMiB = 0;
  for (auto _ : state) {
    const double before = ResidentMiB();
    const double start = Seconds(CLOCK_MONOTONIC);
    session.Start();
    state.SetIterationTime(Seconds(CLOCK_MONOTONIC) - start);
    addedMiB = std::max(addedMiB, ResidentMiB() - before);
    session.Stop();
  }
  state.counters["added_MiB"] = addedMiB;
}

void Paced(benchmark::State& state, const Subject& subject) {
  Session session(subject);
  session.Start();
  PaceFrames(state, [&] { session.Run(); });
}

// The methods whose graphs come from files, on graphs of one layer.
void DescribedFrame(benchmark::State& state, MethodId id, int loads) {
  Sandbox sandbox;
  InstallSmallModels(sandbox, BackendFlag::MKLDNN);
  Host host;
  SmallMethod method(host.Interface(), id, BackendFlag::MKLDNN);
  Require(host.CreateAndWait(id, BackendFlag::MKLDNN, loads));
  for (auto _ : state) Require(method.Run());
}
BENCHMARK_CAPTURE(DescribedFrame, background_replacement, QIM_METHOD_BackgroundReplacement, 2);
BENCHMARK_CAPTURE(DescribedFrame, gesture, QIM_METHOD_GestureClassification, 1);

void RegisterAll() {
  const Subject subjects[] = {
      {"face_landmark", QIM_METHOD_FaceLandmark, "landmark_weights.bin",
       std::make_shared<LandmarkNetDescriptor>(), 5},
      {"hand_detection", QIM_METHOD_HandDetection, "hand_detection_weights.bin",
       std::make_shared<HandDetectionNetDescriptor>(), 3},
      {"hand_landmark", QIM_METHOD_HandLandmark, "hand_landmark_weights.bin",
       std::make_shared<HandLandmarkNetDescriptor>(), 2},
      {"lip_sync", QIM_METHOD_LipSync, "lipsync_weights.bin",
       std::make_shared<LipsyncNetDescriptor>(), 1},
  };
  for (const Subject& subject : subjects) {
    const auto add = [&](const std::string& kind, auto function) {
      return benchmark::RegisterBenchmark((kind + "/" + subject.name).c_str(), function, subject)
          ->Unit(benchmark::kMillisecond);
    };
    add("Load", Load)->UseManualTime()->Iterations(3);
    add("Frame", Frame);
    add("Paced", Paced)->UseManualTime()->Iterations(30);
  }
}

}  // namespace
}  // namespace ns_qim::test

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ns_qim::test::RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
