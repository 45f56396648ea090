// Each method on the Core ML backend, per frame through the public interface. The generated models
// cost next to nothing, so what matters is "outside_us": the time that a frame spends outside its
// networks. The rows named Demo use the trained model, once scripts/demo has set it up.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "bench/pacing.h"
#include "tests/methods/portrait/portrait_models.h"
#include "tests/support/host.h"
#include "tests/support/runtime_probe.h"
#include "tests/support/sandbox.h"

namespace ns_qim::test {
namespace {

using namespace QualityFlag;
using Clock = std::chrono::steady_clock;
using Microseconds = std::chrono::duration<double, std::micro>;

constexpr MethodId kPortrait = QIM_METHOD_BackgroundReplacement;

enum class Models { GENERATED, DEMO };

// A person who fills most of a frame, in the format whose luma costs most. Moving, every frame is
// a keyframe. The dim green makes the generated SUPREME model fade its matte.
class PortraitStream {
 public:
  PortraitStream(MethodFlags tier, Models models)
      : width(tier & (ULTIMATE | SUPREME) ? 512 : 256), height(width * 9 / 16) {
    if (models == Models::DEMO) {
      namespace fs = std::filesystem;
      std::error_code missing;
      fs::create_directories(sandbox.Resources());
      fs::copy(QIM_DEMO_RESOURCES, sandbox.Resources(), fs::copy_options::recursive, missing);
    } else {
      InstallPortraitModels(sandbox);
    }
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const uint8_t person[] = {0, 255, 100, 200}, background[] = {0, 0, 0, 200};
        std::copy_n(x > width / 8 ? person : background, 4, images[0].Pixel(x, y));
        std::copy_n(x < width - width / 8 ? person : background, 4, images[1].Pixel(x, y));
      }
    }
    host.CreateAndWait(kPortrait, BackendFlag::COREML | tier, tier == BASIC ? 1 : 2);
    host.Bind(kPortrait, {&frame, &mask.desc, nullptr, nullptr, nullptr, &hair.desc});
  }

  ErrorCode Run(bool moving) {
    frame = images[moving ? ++number % 2 : 0].frame;
    return host->RunMethod(kPortrait);
  }

 private:
  int width;
  int height;
  int number = 0;
  Sandbox sandbox;
  Image images[2] = {{width, height, PIXEL_ARGB}, {width, height, PIXEL_ARGB}};
  VideoFrame frame = images[0].frame;
  Buffer<uint8_t> mask{static_cast<size_t>(width * height)};
  Buffer<uint8_t> hair{mask.values.size()};
  Host host;
};

// Without the demo's models there is nothing to measure; any other failure is a fault.
bool Works(benchmark::State& state, ErrorCode result, Models models) {
  if (result == kSuccess) return true;
  if (models == Models::GENERATED) throw std::runtime_error("a run failed");
  state.SkipWithError("run scripts/demo first");
  return false;
}

void TimeFrames(benchmark::State& state, Models models, auto run) {
  if (!Works(state, run(), models)) return;
  const auto start = Clock::now() - TimeInNetworks();
  for ([[maybe_unused]] auto frame : state) Works(state, run(), models);
  state.counters["outside_us"] = {Microseconds(Clock::now() - TimeInNetworks() - start).count(),
                                  benchmark::Counter::kAvgIterations};
}

void Portrait(benchmark::State& state, MethodFlags tier, bool moving,
              Models models = Models::GENERATED) {
  PortraitStream stream(tier, models);
  TimeFrames(state, models, [&] { return stream.Run(moving); });
}
BENCHMARK_CAPTURE(Portrait, Basic, BASIC, true);
BENCHMARK_CAPTURE(Portrait, StandardStill, STANDARD, false);
BENCHMARK_CAPTURE(Portrait, StandardMoving, STANDARD, true);
BENCHMARK_CAPTURE(Portrait, Premium, PREMIUM, true);
BENCHMARK_CAPTURE(Portrait, Ultimate, ULTIMATE, true);
BENCHMARK_CAPTURE(Portrait, Supreme, SUPREME, true);
BENCHMARK_CAPTURE(Portrait, DemoBasic, BASIC, true, Models::DEMO);
BENCHMARK_CAPTURE(Portrait, DemoStandard, STANDARD, true, Models::DEMO);

void Method(benchmark::State& state, MethodId id, const char* model) {
  Sandbox sandbox;
  sandbox.InstallCompiledModel(model, "", Fixture(model));
  Image image(2, 2);
  Buffer<float> visemes(15), output(2);
  Host host;
  host.CreateAndWait(id, BackendFlag::COREML);
  host.Bind(id, {id == QIM_METHOD_LipSync ? static_cast<void*>(&visemes.desc) : &image.frame,
                 &output.desc});
  TimeFrames(state, Models::GENERATED, [&] { return host->RunMethod(id); });
}
BENCHMARK_CAPTURE(Method, FaceLandmark, QIM_METHOD_FaceLandmark, "flm");
BENCHMARK_CAPTURE(Method, Gesture, QIM_METHOD_GestureClassification, "gesture_cls");
BENCHMARK_CAPTURE(Method, HandDetection, QIM_METHOD_HandDetection, "hd");
BENCHMARK_CAPTURE(Method, HandLandmark, QIM_METHOD_HandLandmark, "hlm");
BENCHMARK_CAPTURE(Method, LipSync, QIM_METHOD_LipSync, "lip_sync");

// Copying the models into place included.
void DemoLoad(benchmark::State& state) {
  for ([[maybe_unused]] auto load : state) {
    if (!Works(state, PortraitStream(STANDARD, Models::DEMO).Run(false), Models::DEMO)) break;
  }
}
BENCHMARK(DemoLoad)->UseRealTime();

void DemoPaced(benchmark::State& state) {
  PortraitStream stream(STANDARD, Models::DEMO);
  if (Works(state, stream.Run(true), Models::DEMO)) PaceFrames(state, [&] { stream.Run(true); });
}
BENCHMARK(DemoPaced)->UseManualTime()->Iterations(30);

}  // namespace
}  // namespace ns_qim::test

BENCHMARK_MAIN();
