#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

#include "cpu/cpu_features.h"
#include "runtime/dnnl/winograd_convolution.h"

namespace ns_qim::runtime {
namespace {

// The vector form must give the very bits of the portable one, for result channels that fill
// whole packed columns and for those that leave a column's last lanes as padding.
TEST(WinogradWeights, VectorFormGivesThePortableFormsBits) {
  if ((CpuFeatures & (kCpuAvx2 | kCpuFma)) != (kCpuAvx2 | kCpuFma)) {
    GTEST_SKIP() << "no AVX2 and FMA";
  }
  struct Row {
    int64_t channels;
    int64_t outChannels;
  };
  const Row rows[] = {{16, 16}, {8, 24}, {3, 40}, {24, 5}, {32, 64}};
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  for (const Row& row : rows) {
    WinogradGeometry geometry{.channels = row.channels, .outChannels = row.outChannels};
    std::vector<float> weights(static_cast<size_t>(row.outChannels * row.channels * 9));
    for (float& w : weights) w = value(random);
    // Zeros of both signs and a tiny value, whose sums are where signs and rounding could differ.
    weights[0] = -0.0f;
    weights[1] = 0.0f;
    weights[2] = 1e-30f;
    const size_t floats = geometry.WeightBytes() / sizeof(float);
    std::vector<float> portable(floats, 1.0f), vector(floats, 2.0f);
    PortableWinogradWeights(geometry, weights.data(), portable);
    Avx2WinogradWeights(geometry, weights.data(), vector);
    EXPECT_EQ(std::memcmp(portable.data(), vector.data(), floats * sizeof(float)), 0)
        << row.channels << " to " << row.outChannels << " channels";
  }
}

// The transforms' rounding adds up over a deep network's convolutions, so the kernel must stay
// close to a direct convolution in double: channels last, 256 to 32 channels on 12 x 12 with
// the usual padding, normal data and weights scaled as a trained layer's are.
TEST(WinogradConvolution, RoundsLittleBesideADirectConvolutionInDouble) {
  if ((CpuFeatures & (kCpuAvx2 | kCpuFma)) != (kCpuAvx2 | kCpuFma)) {
    GTEST_SKIP() << "no AVX2 and FMA";
  }
  constexpr int64_t kChannels = 256, kOut = 32, kSide = 12;
  WinogradGeometry geometry{.batch = 1,
                            .inHeight = kSide,
                            .inWidth = kSide,
                            .channels = kChannels,
                            .outHeight = kSide,
                            .outWidth = kSide,
                            .outChannels = kOut,
                            .padTop = 1,
                            .padLeft = 1,
                            .inPixelStep = kChannels,
                            .inBlockStep = 8,
                            .outPixelStep = kOut,
                            .outBlockStep = 8,
                            .blockTiles = 12};
  std::mt19937 random(11);
  std::normal_distribution<float> normal;
  std::vector<float> source(static_cast<size_t>(kSide * kSide * kChannels));
  std::vector<float> weights(static_cast<size_t>(kOut * kChannels * 9));
  for (float& x : source) x = normal(random);
  for (float& w : weights) w = normal(random) / 48;  // About 1 / sqrt(9 channels).
  const std::vector<float> transformed = WinogradWeights(geometry, weights.data());
  std::vector<std::byte> scratch(WinogradScratchBytes(geometry) + 64);
  void* aligned = scratch.data();
  size_t room = scratch.size();
  std::align(64, WinogradScratchBytes(geometry), aligned, room);
  std::vector<float> result(static_cast<size_t>(kSide * kSide * kOut));
  RunWinograd(geometry, source.data(), transformed.data(), nullptr, ConvolutionTail{},
              result.data(), {static_cast<std::byte*>(aligned), WinogradScratchBytes(geometry)});

  double largest = 0, worst = 0;
  for (int64_t y = 0; y < kSide; ++y) {
    for (int64_t x = 0; x < kSide; ++x) {
      for (int64_t k = 0; k < kOut; ++k) {
        double sum = 0;
        for (int64_t i = 0; i < 3; ++i) {
          for (int64_t j = 0; j < 3; ++j) {
            const int64_t sy = y + i - 1, sx = x + j - 1;
            if (sy < 0 || sy >= kSide || sx < 0 || sx >= kSide) continue;
            for (int64_t c = 0; c < kChannels; ++c) {
              sum += double{source[(sy * kSide + sx) * kChannels + c]} *
                     weights[((k * kChannels + c) * 3 + i) * 3 + j];
            }
          }
        }
        largest = std::max(largest, std::abs(sum));
        worst = std::max(worst, std::abs(sum - result[(y * kSide + x) * kOut + k]));
      }
    }
  }
  // With the points 0, 1, -1, 2 and -2 this came to 1.1e-5; with 3/2, -3/2, 2/3 and -2/3 to
  // 2.4e-6.
  EXPECT_LT(worst / largest, 4e-6);
}

}  // namespace
}  // namespace ns_qim::runtime
