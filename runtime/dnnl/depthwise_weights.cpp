/*
 * Decides which convolutions the AVX2 depthwise kernel takes, and prepares the geometry, packed
 * weights and tail of stages that it reads. DepthwiseRepays and DepthwiseGeometryOf read both axes
 * of the window without checking the rank, so SuitsDepthwise has to pass first.
 */
#include <algorithm>

#include "cpu/cpu_features.h"
#include "runtime/dnnl/convolution_tail.h"
#include "runtime/dnnl/depthwise_convolution.h"

namespace ns_qim::runtime {
namespace {

// Has to stay within kMostRows in depthwise_avx2.cpp, which sizes the row arrays there; a taller
// kernel would write past their end.
constexpr int64_t kMostKernelRows = 7;

bool OneOrTwo(int64_t value) { return value == 1 || value == 2; }

}  // namespace

bool DepthwiseTail::Append(DepthwiseStage stage) {
  if (count == stages.size()) return false;
  const bool once = stage == DepthwiseStage::ADD || stage == DepthwiseStage::CLAMP;
  // Only the first `count` entries are searched: the unused ones are value-initialised, which
  // makes them ADD, and would match falsely.
  if (once && std::find(stages.begin(), stages.begin() + count, stage) != stages.begin() + count) {
    return false;
  }
  stages[count++] = stage;
  return true;
}

bool SuitsDepthwise(const ConvolutionShape& shape) {
  // The kernel is AVX2 and FMA code; older processors keep the library's kernels.
  if ((CpuFeatures & (kCpuAvx2 | kCpuFma)) != (kCpuAvx2 | kCpuFma)) return false;
  if (shape.in.size() != 4 || !shape.IsDepthwise()) return false;
  const DnnlWindow& window = shape.window;
  // Width, stride and dilation across select a template instance, and Choose takes any value but 1
  // for 2. The dilation down only enters a multiplication, so any from 1 on will do.
  return (window.kernel[1] == 3 || window.kernel[1] == 5) && window.kernel[0] >= 1 &&
         window.kernel[0] <= kMostKernelRows && OneOrTwo(window.strides[0]) &&
         OneOrTwo(window.strides[1]) && window.dilations[0] >= 1 && OneOrTwo(window.dilations[1]);
}

bool DepthwiseRepays(const ConvolutionShape& shape, bool swishAfter) {
  return (swishAfter && shape.window.kernel[1] == 5) || shape.window.dilations != Dims{1, 1};
}

DepthwiseGeometry DepthwiseGeometryOf(const ConvolutionShape& shape) {
  const DnnlWindow& window = shape.window;
  DepthwiseGeometry geometry{.kernelHeight = window.kernel[0],
                             .kernelWidth = window.kernel[1],
                             .strideY = window.strides[0],
                             .strideX = window.strides[1],
                             .dilationY = window.dilations[0],
                             .dilationX = window.dilations[1]};
  TakeExtent(shape, geometry);
  return geometry;
}

void PackDepthwiseWeights(const DepthwiseGeometry& geometry, const float* weights, float* packed) {
  const int64_t taps = geometry.kernelHeight * geometry.kernelWidth;
  std::fill_n(packed, geometry.WeightFloats(), 0.0f);
  for (int64_t c = 0; c < geometry.channels; ++c) {
    const int64_t block = c / kDepthwiseLanes;
    const int64_t lane = c % kDepthwiseLanes;
    for (int64_t t = 0; t < taps; ++t) {
      // With a 3 x 3 kernel, tap 4 of channel 10 goes to block 1, lane 2: weights[94] lands in
      // packed[(9 + 4) * 8 + 2], which is packed[106].
      packed[(block * taps + t) * kDepthwiseLanes + lane] = weights[c * taps + t];
    }
  }
}

}  // namespace ns_qim::runtime
