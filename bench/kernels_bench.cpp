// Times every kernel form on a 512 x 288 plane beside its scalar reference and, where OpenCV has an
// equivalent, beside that on one thread. Ends with a table of ratios between the quietest runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cpu/cpu_features.h"
#include "tests/kernels/forms.h"

namespace ns_qim::test {
namespace {

constexpr int kWidth = 512, kHeight = 288;

// A view into a larger matrix, so that OpenCV reads the margin as our kernels do.
cv::Mat AddMatrix(GuardedPlanes& planes, int w, int h, int margin = 0) {
  const int columns = w + 2 * margin, rows = h + 2 * margin;
  return cv::Mat(rows, columns, CV_8U,
                 planes.AddRun(columns * rows).data())({margin, margin, w, h});
}

Binder OpenCvCall(int margin, void (*operation)(const cv::Mat& src, cv::Mat& dst)) {
  return [=](GuardedPlanes& planes, int w, int h) -> Call {
    return [operation, dst = AddMatrix(planes, w, h),
            src = AddMatrix(planes, w, h, margin)]() mutable {
      operation(src, dst);
      return 0u;
    };
  };
}

// By the name of the form without its instruction set. A destination of another type is allocated
// by the first call and then reused.
const std::map<std::string, Binder>& OpenCvEquivalents() {
  static const std::map<std::string, Binder> equivalents = {
      {"BoxFilter3x3", OpenCvCall(1,
                                  [](auto& src, auto& dst) {
                                    cv::blur(src, dst, {3, 3});
                                  })},
      {"MaxFilter3x3", OpenCvCall(1, [](auto& src, auto& dst) { cv::dilate(src, dst, {}); })},
      {"MinFilter3x3", OpenCvCall(1, [](auto& src, auto& dst) { cv::erode(src, dst, {}); })},
      {"SumPlane", OpenCvCall(0, [](auto& src, auto&) { benchmark::DoNotOptimize(cv::sum(src)); })},
      {"IntegralImage", OpenCvCall(0, [](auto& src, auto& dst) { cv::integral(src, dst); })},
      {"AddPlane", OpenCvCall(0, [](auto& src, auto& dst) { cv::add(dst, src, dst); })},
  };
  return equivalents;
}

void Register(const std::string& name, const Binder& bind) {
  benchmark::RegisterBenchmark(name.c_str(), [bind](benchmark::State& state) {
    GuardedPlanes planes({}, 1);
    const Call call = bind(planes, kWidth, kHeight);
    for (auto _ : state) benchmark::DoNotOptimize(call());
  })->Unit(benchmark::kMicrosecond);
}

void RegisterAll() {
  for (const Form& form : AllForms()) {
    if (form.feature & ~CpuFeatures) continue;
    Register(form.name, form.kernel);
    if (form.feature != 0) Register(form.name + "/reference", form.reference);
  }
  for (const auto& [family, bind] : OpenCvEquivalents()) Register(family + "/OpenCV", bind);
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const double time = run.GetAdjustedCPUTime();
      double& quietest = quietest_.try_emplace(run.run_name.function_name, time).first->second;
      quietest = std::min(quietest, time);
    }
  }

  void Finalize() override {
    std::printf("%-26s %12s   times as fast as\n", "", "microseconds");
    std::printf("%-26s %12s %11s %7s %7s\n", "form", "a plane", "reference", "SSE2", "OpenCV");
    for (const Form& form : AllForms()) {
      if (quietest_.contains(form.name)) PrintRow(form);
    }
  }

 private:
  void PrintRow(const Form& form) const {
    const double time = quietest_.at(form.name);
    const auto printRatio = [&](int width, const std::string& other) {
      const auto found = quietest_.find(other);
      if (found == quietest_.end() || other == form.name) {
        std::printf(" %*s", width, "");
      } else {
        std::printf(" %*.2f", width, found->second / time);
      }
    };
    const std::string family =
        form.name.substr(0, std::min(form.name.find("Sse"), form.name.find("Avx")));
    std::printf("%-26s %12.1f", form.name.c_str(), time);
    printRatio(11, form.name + "/reference");
    printRatio(7, family + (quietest_.contains(family + "Sse41") ? "Sse41" : "Sse2"));
    printRatio(7, family + "/OpenCV");
    std::printf("\n");
  }

  std::map<std::string, double> quietest_;
};

}  // namespace
}  // namespace ns_qim::test

int main(int argc, char** argv) {
  // Many short runs in random order, so that each form meets a quiet moment of a busy machine.
  // Arguments from the command line come later and override these.
  std::string defaults[] = {"--benchmark_min_time=0.01", "--benchmark_repetitions=15",
                            "--benchmark_enable_random_interleaving=true"};
  std::vector<char*> arguments = {argv[0]};
  for (std::string& argument : defaults) arguments.push_back(argument.data());
  arguments.insert(arguments.end(), argv + 1, argv + argc);
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;

  cv::setNumThreads(0);
  ns_qim::test::RegisterAll();
  ns_qim::test::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
