// The copy between the runtime's two layouts, at the size of a middle layer of a small network:
// 64 channels of 80 x 80 positions, for each element width, towards channels last and back; and
// an image's three colours of 144 x 256 towards channels last, as a network's input takes them.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "runtime/layout.h"

namespace ns_qim {
namespace {

using runtime::DataType;
using runtime::Layout;

void Transpose(benchmark::State& state, DataType type, Layout to,
               const runtime::Shape& logical = {1, 64, 80, 80}) {
  const runtime::Shape physical = runtime::PhysicalShape(
      logical, to == Layout::CHANNELS_LAST ? Layout::ROW_MAJOR : Layout::CHANNELS_LAST);
  const size_t bytes = runtime::ElementCount(logical) * runtime::ElementSize(type);
  std::vector<std::byte> source(bytes, std::byte{1});
  std::vector<std::byte> target(bytes);
  const runtime::TensorView input{type, physical, source.data()};
  const runtime::TensorView output{type, runtime::PhysicalShape(logical, to), target.data()};
  const std::unique_ptr<runtime::Step> step = runtime::MakeTransposeStep(to);
  for ([[maybe_unused]] auto run : state) {
    step->Run({&input, 1}, {&output, 1}, {});
    benchmark::DoNotOptimize(target.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK_CAPTURE(Transpose, Width1ToChannelsLast, DataType::UINT8, Layout::CHANNELS_LAST);
BENCHMARK_CAPTURE(Transpose, Width2ToChannelsLast, DataType::UINT16, Layout::CHANNELS_LAST);
BENCHMARK_CAPTURE(Transpose, Width4ToChannelsLast, DataType::FLOAT, Layout::CHANNELS_LAST);
BENCHMARK_CAPTURE(Transpose, Width4ToRowMajor, DataType::FLOAT, Layout::ROW_MAJOR);
BENCHMARK_CAPTURE(Transpose, Width8ToChannelsLast, DataType::INT64, Layout::CHANNELS_LAST);
BENCHMARK_CAPTURE(Transpose, ColoursToChannelsLast, DataType::FLOAT, Layout::CHANNELS_LAST,
                  {1, 3, 144, 256});
BENCHMARK_CAPTURE(Transpose, ColoursToRowMajor, DataType::FLOAT, Layout::ROW_MAJOR,
                  {1, 3, 144, 256});
// A segmentation's classes back to row-major at the size of the image: planes 36 KiB apart.
BENCHMARK_CAPTURE(Transpose, ClassesToRowMajor, DataType::FLOAT, Layout::ROW_MAJOR,
                  {1, 21, 144, 256});
BENCHMARK_CAPTURE(Transpose, ClassesToChannelsLast, DataType::FLOAT, Layout::CHANNELS_LAST,
                  {1, 21, 144, 256});
BENCHMARK_CAPTURE(Transpose, Square64ToRowMajor, DataType::FLOAT, Layout::ROW_MAJOR,
                  {1, 64, 64, 64});

}  // namespace
}  // namespace ns_qim

BENCHMARK_MAIN();
