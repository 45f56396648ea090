#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ns_qim::runtime
