// The conversions between a host's frame and a network's planes, alone, on one 256 x 144 frame of
// the STANDARD tier: the engine's input in each layout it takes, and a compiled model's image input
// and mask output.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "network/input_conversion.h"
#include "runtime/image_planes.h"

namespace ns_qim {
namespace {

constexpr int32_t kWidth = 256, kHeight = 144;
constexpr std::array<float, 3> kMean = {123.7f, 116.3f, 103.5f};
constexpr std::array<float, 3> kDeviation = {58.4f, 57.1f, 57.4f};

// The pattern depends only on the index, so each run converts the same bytes. Index 7 gives 259 %
// 251 = 8.
std::vector<uint8_t> Pixels(size_t bytes) {
  std::vector<uint8_t> pixels(bytes);
  for (size_t i = 0; i < bytes; ++i) pixels[i] = static_cast<uint8_t>(i * 37 % 251);
  return pixels;
}

// Buffers and records are set up before the loop, so only the conversion is timed.
void EngineInput(benchmark::State& state, PixelFormat format) {
  const int32_t pixelBytes = format == PIXEL_GRAY8 ? 1 : 4;
  std::vector<uint8_t> pixels = Pixels(size_t{kWidth} * kHeight * pixelBytes);
  VideoFrame frame{};
  frame.planes[0] = pixels.data();
  frame.roiWidth = kWidth;
  frame.roiHeight = kHeight;
  // Rows lie next to each other without padding: 1024 bytes for the four-byte formats and 256 for
  // gray.
  frame.strides[0] = kWidth * pixelBytes;
  frame.pixelFormat = format;
  // Colour gives three floats for a pixel, without the fourth byte: 256 * 144 * 3 = 110592,
  // against 36864 for gray.
  const uint32_t count = kWidth * kHeight * (format == PIXEL_GRAY8 ? 1 : 3);
  std::vector<float> input(count);
  // The count is 1 because the record points to one frame and not to its elements.
  const TensorDesc given = {TensorType::IMAGE, &frame, 1};
  const TensorDesc own = {TensorType::F32, input.data(), count};
  for (auto _ : state) {
    if (ConvertInput(given, own, kMean, kDeviation) != kSuccess) state.SkipWithError("refused");
    // Without this the compiler might drop work whose result nothing reads.
    benchmark::DoNotOptimize(input.data());
  }
}
BENCHMARK_CAPTURE(EngineInput, Bgra, PIXEL_BGRA)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(EngineInput, ArgbInterleaved, PIXEL_ARGB_HWC)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(EngineInput, Gray, PIXEL_GRAY8)->Unit(benchmark::kMicrosecond);

void ImageInput(benchmark::State& state, PixelBufferFormat format) {
  std::vector<uint8_t> pixels = Pixels(size_t{kWidth} * kHeight * BytesPerPixel(format));
  PixelBuffer image;
  image.Wrap(format, kWidth, kHeight, pixels.data(), kWidth * BytesPerPixel(format));
  // ImageToPlanes gets only a bare pointer, so the vector must hold a full plane of floats for
  // each one the format has.
  std::vector<float> planes(size_t{kWidth} * kHeight * PlaneCount(format));
  for (auto _ : state) {
    ImageToPlanes(image, planes.data());
    benchmark::DoNotOptimize(planes.data());
  }
}
BENCHMARK_CAPTURE(ImageInput, Bgra, PixelBufferFormat::BGRA32)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ImageInput, Gray, PixelBufferFormat::GRAY8)->Unit(benchmark::kMicrosecond);

void MaskOutput(benchmark::State& state) {
  std::vector<float> plane(size_t{kWidth} * kHeight);
  // The values run from -20 to 612 * 0.5 - 20 = 286, past both ends of what a gray byte can hold,
  // so the conversion also meets numbers out of range.
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<float>(i % 613) * 0.5f - 20.0f;
  PixelBuffer image;
  image.Allocate(PixelBufferFormat::GRAY8, kWidth, kHeight);
  for (auto _ : state) {
    PlaneToImage(plane.data(), image);
    benchmark::DoNotOptimize(image.Row(0));
  }
}
BENCHMARK(MaskOutput)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ns_qim

// This defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
