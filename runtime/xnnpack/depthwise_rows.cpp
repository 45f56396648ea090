// NEON rows of a depthwise convolution. Four channels make a vector. Inside the row every tap
// lands on the input, and the filter of a block of channels stays in registers while the row is
// walked; the few columns at the ends read zeros for the taps in padding.
#include "runtime/xnnpack/depthwise_rows.h"

#include <arm_neon.h>

#include <algorithm>
#include <cstddef>

#include "runtime/xnnpack/fused_activation.h"

namespace ns_qim::runtime::xnnpack {
namespace {

constexpr int64_t kLanes = 4;

// What each output vector takes after its sums: the activation, then, where the convolution has
// taken in the addition after it, the other operand's values at the same place.
template <bool kHardSwish, bool kResidual, bool kUpper>
struct Finish {
  ActivationLanes<kHardSwish, true, kUpper> activate;
  ptrdiff_t toResidual;  // Floats from an output to the other operand's value for it.

  Finish(const DepthwiseGeometry& geometry, ptrdiff_t toResidual)
      : activate(geometry.activation), toResidual(toResidual) {}

  float32x4_t operator()(float32x4_t sum, const float* target) const {
    const float32x4_t value = activate(sum);
    if constexpr (!kResidual) return value;
    return vaddq_f32(value, vld1q_f32(target + toResidual));
  }
};

// The last block of a channel count that is not a multiple of four writes only its own lanes.
// No call: one would cost the loop the filter held in registers.
inline void StoreBlock(float* output, float32x4_t value, int64_t lanes) {
  switch (lanes) {
    case 4:
      vst1q_f32(output, value);
      return;
    case 3:
      vst1q_lane_f32(output + 2, value, 2);
      [[fallthrough]];
    case 2:
      vst1_f32(output, vget_low_f32(value));
      return;
    default:
      vst1q_lane_f32(output, value, 0);
  }
}

int64_t LanesOf(const DepthwiseGeometry& geometry, int64_t block) {
  return std::min(kLanes, geometry.channels - block * kLanes);
}

// A column at an end of the row: each tap reads its pixel, or zeros where it lies in padding.
// Only the kernel columns [kBegin, kEnd) are summed, the others lying wholly in padding.
template <int kHeight, int kWidth, int kBegin, int kEnd, class Finisher>
void EdgeColumn(const DepthwiseGeometry& geometry, const Finisher& finish, const float* const* rows,
                int64_t x, float* output) {
  constexpr int kTaps = kHeight * kWidth, kUsed = kEnd - kBegin;
  const int64_t channels = geometry.channels;
  const float* pixels[kHeight * kUsed];
  const int64_t first = x * geometry.strideWidth - geometry.padLeft;
  for (int ky = 0; ky < kHeight; ++ky) {
    for (int kx = kBegin; kx < kEnd; ++kx) {
      const int64_t column = first + kx * geometry.dilationWidth;
      const bool inside = rows[ky] && column >= 0 && column < geometry.inputWidth;
      pixels[ky * kUsed + kx - kBegin] = inside ? rows[ky] + column * channels : geometry.zeros;
    }
  }
  // Held apart from `geometry`, which the stores could otherwise be taken to change.
  const float* filter = geometry.weights;
  const float* bias = geometry.bias;
  float* target = output + x * channels;
  const int64_t fullBlocks = channels / kLanes;
  auto block = [&](int64_t offset) {
    float32x4_t sum = vld1q_f32(bias + offset);
#pragma GCC unroll 5
    for (int ky = 0; ky < kHeight; ++ky) {
#pragma GCC unroll 5
      for (int kx = kBegin; kx < kEnd; ++kx) {
        sum = vfmaq_f32(sum, vld1q_f32(pixels[ky * kUsed + kx - kBegin] + offset),
                        vld1q_f32(filter + (ky * kWidth + kx) * kLanes));
      }
    }
    filter += kTaps * kLanes;
    return finish(sum, target + offset);
  };
  for (int64_t b = 0; b < fullBlocks; ++b) vst1q_f32(target + b * kLanes, block(b * kLanes));
  if (fullBlocks * kLanes < channels) {
    const int64_t offset = fullBlocks * kLanes;
    StoreBlock(target + offset, block(offset), channels - offset);
  }
}

// The end column that sums kernel columns kFirst to kWidth - kCut - 1, or all where none would be
// left.
template <int kHeight, int kWidth, int kFirst, int kCut, class Finisher>
constexpr auto EdgeColumnUsing() {
  if constexpr (kFirst + kCut < kWidth) {
    return EdgeColumn<kHeight, kWidth, kFirst, kWidth - kCut, Finisher>;
  } else {
    return EdgeColumn<kHeight, kWidth, 0, kWidth, Finisher>;
  }
}

// An end column with only the kernel columns that reach the input, where padding of up to two
// columns at either end leaves them out; any other column sums every tap.
template <int kHeight, int kWidth, class Finisher>
void EdgeColumnOf(const DepthwiseGeometry& geometry, const Finisher& finish,
                  const float* const* rows, int64_t x, float* output) {
  using Column =
      void (*)(const DepthwiseGeometry&, const Finisher&, const float* const*, int64_t, float*);
  // By the kernel columns left out at the start and at the end.
  constexpr Column kColumns[3][3] = {
      {EdgeColumnUsing<kHeight, kWidth, 0, 0, Finisher>(),
       EdgeColumnUsing<kHeight, kWidth, 0, 1, Finisher>(),
       EdgeColumnUsing<kHeight, kWidth, 0, 2, Finisher>()},
      {EdgeColumnUsing<kHeight, kWidth, 1, 0, Finisher>(),
       EdgeColumnUsing<kHeight, kWidth, 1, 1, Finisher>(),
       EdgeColumnUsing<kHeight, kWidth, 1, 2, Finisher>()},
      {EdgeColumnUsing<kHeight, kWidth, 2, 0, Finisher>(),
       EdgeColumnUsing<kHeight, kWidth, 2, 1, Finisher>(),
       EdgeColumnUsing<kHeight, kWidth, 2, 2, Finisher>()},
  };
  const int64_t first = x * geometry.strideWidth - geometry.padLeft;
  const int64_t skipped = std::max<int64_t>(0, -first);
  const int64_t cut = std::max<int64_t>(0, first + kWidth - geometry.inputWidth);
  if (geometry.dilationWidth == 1 && skipped <= 2 && cut <= 2 && skipped + cut < kWidth) {
    return kColumns[skipped][cut](geometry, finish, rows, x, output);
  }
  EdgeColumn<kHeight, kWidth, 0, kWidth, Finisher>(geometry, finish, rows, x, output);
}

// Neighbouring outputs of a three-wide kernel of unit dilation share the columns between them,
// so `kCount` outputs load each column once for all: four outputs of unit stride load six
// columns a kernel row for 36 multiply-adds, where one at a time they would load nine for nine.
// `source` moves on past the outputs written; returns how many were, a multiple of kCount.
template <int kCount, int kHeight, int kStride, class Finisher>
[[gnu::always_inline]] inline int64_t Runs(const float32x4_t* filter, float32x4_t bias,
                                           const Finisher& finish, const std::byte** source,
                                           ptrdiff_t pixel, int64_t count, float* target) {
  constexpr int kColumns = (kCount - 1) * kStride + 3;
  const ptrdiff_t channels = pixel / static_cast<ptrdiff_t>(sizeof(float));
  int64_t i = 0;
  for (; i + kCount <= count; i += kCount) {
    float32x4_t sum[kCount];
#pragma GCC unroll 4
    for (int j = 0; j < kCount; ++j) sum[j] = bias;
#pragma GCC unroll 5
    for (int ky = 0; ky < kHeight; ++ky) {
      float32x4_t column[kColumns];
#pragma GCC unroll 9
      for (int j = 0; j < kColumns; ++j) {
        column[j] = vld1q_f32(reinterpret_cast<const float*>(source[ky] + j * pixel));
      }
#pragma GCC unroll 4
      for (int j = 0; j < kCount; ++j) {
#pragma GCC unroll 3
        for (int kx = 0; kx < 3; ++kx) {
          sum[j] = vfmaq_f32(sum[j], column[j * kStride + kx], filter[ky * 3 + kx]);
        }
      }
      source[ky] += kCount * kStride * pixel;
    }
    // Stepped from output to output, which needs no register for each one's offset.
#pragma GCC unroll 4
    for (int j = 0; j < kCount; ++j, target += channels) {
      vst1q_f32(target, finish(sum[j], target));
    }
  }
  return i;
}

// Runs of four, then of two, for the stride given. Of stride 2, four outputs span nine columns,
// whose offsets take more registers than the loop has, so they go by two.
template <int kHeight, int kStride, class Finisher>
[[gnu::always_inline]] inline int64_t Neighbours(const float32x4_t* filter, float32x4_t bias,
                                                 const Finisher& finish, const std::byte** source,
                                                 ptrdiff_t pixel, int64_t count, float* target) {
  const ptrdiff_t channels = pixel / static_cast<ptrdiff_t>(sizeof(float));
  int64_t fours = 0;
  if constexpr (kStride == 1) {
    fours = Runs<4, kHeight, kStride>(filter, bias, finish, source, pixel, count, target);
  }
  return fours + Runs<2, kHeight, kStride>(filter, bias, finish, source, pixel, count - fours,
                                           target + fours * channels);
}

// Two neighbouring outputs of a five-wide kernel of unit stride and dilation read six columns a
// kernel row, four of them shared: each column is loaded once for both, 30 loads for 50
// multiply-adds where one at a time they would be 50. The filter's 25 vectors stay in
// registers, so the columns come one at a time. Each output adds its taps in the order of the
// single-column walk. Returns how many outputs were written, a multiple of two.
template <int kHeight, class Finisher>
[[gnu::always_inline]] inline int64_t FiveWidePairs(const float32x4_t* filter, float32x4_t bias,
                                                    const Finisher& finish,
                                                    const std::byte** source, ptrdiff_t pixel,
                                                    int64_t count, float* target) {
  const ptrdiff_t channels = pixel / static_cast<ptrdiff_t>(sizeof(float));
  int64_t i = 0;
  for (; i + 2 <= count; i += 2) {
    float32x4_t left = bias, right = bias;
#pragma GCC unroll 5
    for (int ky = 0; ky < kHeight; ++ky) {
#pragma GCC unroll 6
      for (int j = 0; j < 6; ++j) {
        const float32x4_t column =
            vld1q_f32(reinterpret_cast<const float*>(source[ky] + j * pixel));
        if (j < 5) left = vfmaq_f32(left, column, filter[ky * 5 + j]);
        if (j > 0) right = vfmaq_f32(right, column, filter[ky * 5 + j - 1]);
      }
      source[ky] += 2 * pixel;
    }
    vst1q_f32(target, finish(left, target));
    vst1q_f32(target + channels, finish(right, target + channels));
    target += 2 * channels;
  }
  return i;
}

// The interior of the row: the filter of a block is held in registers and each tap costs one
// load and one multiply-add. Rows in padding read `zeros`, which adds nothing.
template <int kHeight, int kWidth, class Finisher>
void Interior(const DepthwiseGeometry& geometry, const Finisher& finish, const float* const* rows,
              float* output) {
  constexpr int kTaps = kHeight * kWidth;
  const int64_t channels = geometry.channels;
  const int64_t blocks = (channels + kLanes - 1) / kLanes;
  const int64_t count = geometry.interiorEnd - geometry.interiorBegin;
  const ptrdiff_t step = static_cast<ptrdiff_t>(geometry.strideWidth * channels * sizeof(float));
  ptrdiff_t offsets[kWidth];  // Bytes from a kernel row's first tap to each of its taps.
  for (int kx = 0; kx < kWidth; ++kx) {
    offsets[kx] = static_cast<ptrdiff_t>(kx * geometry.dilationWidth * channels * sizeof(float));
  }
  const int64_t firstColumn = geometry.interiorBegin * geometry.strideWidth - geometry.padLeft;
  for (int64_t block = 0; block < blocks; ++block) {
    float32x4_t filter[kTaps];
    const float* packed = geometry.weights + block * kTaps * kLanes;
#pragma GCC unroll 25
    for (int t = 0; t < kTaps; ++t) filter[t] = vld1q_f32(packed + t * kLanes);
    const float32x4_t bias = vld1q_f32(geometry.bias + block * kLanes);
    const std::byte* source[kHeight];
#pragma GCC unroll 5
    for (int ky = 0; ky < kHeight; ++ky) {
      source[ky] =
          reinterpret_cast<const std::byte*>(rows[ky] + firstColumn * channels + block * kLanes);
    }
    float* target = output + geometry.interiorBegin * channels + block * kLanes;
    const int64_t lanes = LanesOf(geometry, block);
    int64_t done = 0;
    if constexpr (kWidth == 3) {
      if (lanes == kLanes && geometry.dilationWidth == 1) {
        const ptrdiff_t pixel = static_cast<ptrdiff_t>(channels * sizeof(float));
        done = geometry.strideWidth == 1
                   ? Neighbours<kHeight, 1>(filter, bias, finish, source, pixel, count, target)
               : geometry.strideWidth == 2
                   ? Neighbours<kHeight, 2>(filter, bias, finish, source, pixel, count, target)
                   : 0;
        target += done * channels;
      }
    }
    if constexpr (kWidth == 5) {
      if (lanes == kLanes && geometry.dilationWidth == 1 && geometry.strideWidth == 1) {
        const ptrdiff_t pixel = static_cast<ptrdiff_t>(channels * sizeof(float));
        done = FiveWidePairs<kHeight>(filter, bias, finish, source, pixel, count, target);
        target += done * channels;
      }
    }
    for (int64_t i = done; i < count; ++i) {
      float32x4_t sum = bias;
#pragma GCC unroll 5
      for (int ky = 0; ky < kHeight; ++ky) {
#pragma GCC unroll 5
        for (int kx = 0; kx < kWidth; ++kx) {
          const float32x4_t pixel =
              vld1q_f32(reinterpret_cast<const float*>(source[ky] + offsets[kx]));
          sum = vfmaq_f32(sum, pixel, filter[ky * kWidth + kx]);
        }
        source[ky] += step;
      }
      if (lanes == kLanes) {
        vst1q_f32(target, finish(sum, target));
      } else {
        StoreBlock(target, finish(sum, target), lanes);
      }
      target += channels;
    }
  }
}

template <int kHeight, int kWidth, bool kHardSwish, bool kResidual, bool kUpper>
void Row(const DepthwiseGeometry& geometry, const float* const* rows, float* output,
         const float* residual) {
  const Finish<kHardSwish, kResidual, kUpper> finish(geometry, residual - output);
  const int64_t begin = geometry.interiorBegin, end = geometry.interiorEnd;
  for (int64_t x = 0; x < begin; ++x) {
    EdgeColumnOf<kHeight, kWidth>(geometry, finish, rows, x, output);
  }
  if (begin < end) {
    const float* present[kHeight];
    for (int ky = 0; ky < kHeight; ++ky) present[ky] = rows[ky] ? rows[ky] : geometry.zeros;
    Interior<kHeight, kWidth>(geometry, finish, present, output);
  }
  for (int64_t x = end; x < geometry.outputWidth; ++x) {
    EdgeColumnOf<kHeight, kWidth>(geometry, finish, rows, x, output);
  }
}

template <bool kHardSwish, bool kResidual, bool kUpper>
void RowOf(const DepthwiseGeometry& geometry, const float* const* rows, float* output,
           const float* residual) {
  (geometry.kernelHeight == 3
       ? Row<3, 3, kHardSwish, kResidual, kUpper>
       : Row<5, 5, kHardSwish, kResidual, kUpper>)(geometry, rows, output, residual);
}

using RowFunction = void (*)(const DepthwiseGeometry&, const float* const*, float*, const float*);

// By HardSwish, addition taken in, and an upper bound: a ReLU's results need only the lower.
constexpr RowFunction kRows[2][2][2] = {
    {{RowOf<false, false, false>, RowOf<false, false, true>},
     {RowOf<false, true, false>, RowOf<false, true, true>}},
    {{RowOf<true, false, false>, RowOf<true, false, true>},
     {RowOf<true, true, false>, RowOf<true, true, true>}},
};

}  // namespace

bool DepthwiseRowFits(int64_t kernelHeight, int64_t kernelWidth) {
  return (kernelHeight == 3 && kernelWidth == 3) || (kernelHeight == 5 && kernelWidth == 5);
}

void DepthwiseRow(const DepthwiseGeometry& geometry, const float* const* rows, float* output,
                  const float* residual) {
  const bool hardSwish = geometry.activation.hardSwish;
  const bool upper = geometry.activation.high != kUnbounded;
  // Without a sum the finish never reads `residual`, which then stands at the output.
  kRows[hardSwish][residual != nullptr][upper](geometry, rows, output,
                                               residual ? residual : output);
}

int64_t PackedDepthwiseCount(int64_t channels, int64_t taps) {
  return (channels + kLanes - 1) / kLanes * taps * kLanes;
}

void PackDepthwiseWeights(const float* weights, int64_t channels, int64_t taps, float* packed) {
  std::fill_n(packed, PackedDepthwiseCount(channels, taps), 0.0f);
  for (int64_t c = 0; c < channels; ++c) {
    for (int64_t t = 0; t < taps; ++t) {
      packed[(c / kLanes * taps + t) * kLanes + c % kLanes] = weights[c * taps + t];
    }
  }
}

}  // namespace ns_qim::runtime::xnnpack
