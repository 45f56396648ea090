// The body of NarrowPointwise, compiled once per instruction set inside its target region after
// the operations of that set: the includes that it needs come before that (see cpu/simd/target.h),
// MulAdd(a, b, c), a b + c, fused where the set can, and LaneSums(sums), whose lane r is the sum
// of the lanes of sums[r].
//
// A result channel's value at a pixel is the sum over the lanes of that pixel's products with the
// weights, block by block. A vector of sums stands for one pixel; the lanes of as many pixels as a
// vector has are added at the end, which leaves their results side by side, as a planar result
// wants them.

namespace ns_qim::QIM_ISA {

constexpr int64_t kLanes = kBytes / sizeof(float);
constexpr int64_t kBlockVectors = kNarrowBlock / kLanes;

inline F32 LoadVector(const float* from) {
  F32 v;
  std::memcpy(&v, from, sizeof v);
  return v;
}

// The sums of the products of one result channel's `weights` with pixels [0, count) of a group
// whose first pixel is `source`, where the source's blocks lie `blockStride` floats apart; lane r
// for pixel r, zero past `count`.
template <bool kFull>
inline F32 GroupSums(const float* source, const float* weights, int64_t blocks, int64_t blockStride,
                     int64_t count) {
  const int64_t pixels = kFull ? kLanes : count;
  F32 sums[kLanes] = {};
  for (int64_t b = 0; b < blocks; ++b) {
    const float* block = source + b * blockStride;
    F32 w[kBlockVectors];
    for (int64_t i = 0; i < kBlockVectors; ++i)
      w[i] = LoadVector(weights + (b * kBlockVectors + i) * kLanes);
    for (int64_t r = 0; r < pixels; ++r) {
      for (int64_t i = 0; i < kBlockVectors; ++i) {
        sums[r] = MulAdd(w[i], LoadVector(block + r * kNarrowBlock + i * kLanes), sums[r]);
      }
    }
  }
  return LaneSums(sums);
}

inline void NarrowPointwiseBody(const NarrowPointwiseGeometry& g,
                                const NarrowPointwiseOperands& operands) {
  const int64_t blockStride = g.pixels * kNarrowBlock;
  const F32 low = F32{} + g.low;
  const F32 high = F32{} + g.high;
  for (int64_t n = 0; n < g.batch; ++n) {
    const float* image = operands.source + n * g.blocks * blockStride;
    float* planes = operands.result + n * g.channels * g.pixels;
    for (int64_t first = 0; first < g.pixels; first += kLanes) {
      const int64_t count = std::min<int64_t>(kLanes, g.pixels - first);
      const float* group = image + first * kNarrowBlock;
      // The group's source, a few kilobytes, stays in the first-level cache for every channel.
      for (int64_t k = 0; k < g.channels; ++k) {
        const float* weights = operands.weights + k * g.blocks * kNarrowBlock;
        F32 sums = count == kLanes ? GroupSums<true>(group, weights, g.blocks, blockStride, count)
                                   : GroupSums<false>(group, weights, g.blocks, blockStride, count);
        sums += operands.bias[k];
        sums = sums < low ? low : sums;
        sums = sums > high ? high : sums;
        std::memcpy(planes + k * g.pixels + first, &sums, count * sizeof(float));
      }
    }
  }
}

}  // namespace ns_qim::QIM_ISA
