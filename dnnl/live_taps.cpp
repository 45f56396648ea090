/*
 * Shrinks a convolution's window to the taps that can reach the source, then picks the matching
 * weights out of the full set. WithLiveTaps decides this separately for each spatial axis, and
 * KeptTaps relies on the same pair of shapes and the same first taps, so the three must stay
 * together.
 */
#include "dnnl/live_taps.h"

#include <algorithm>

namespace ns_qim {

ConvolutionShape WithLiveTaps(const ConvolutionShape& shape, Dims& firstTaps) {
  ConvolutionShape kept = shape;
  DnnlWindow& window = kept.window;
  firstTaps.assign(window.Rank(), 0);
  for (size_t axis = 0; axis < window.Rank(); ++axis) {
    const int64_t size = shape.in[2 + axis];
    const int64_t kernel = window.kernel[axis];
    const int64_t dilation = window.dilations[axis];
    const int64_t padBegin = window.padsBegin[axis];
    const int64_t padEnd = window.padsEnd[axis];
    // Tap k reads source rows k * dilation - padBegin + o * stride for the results o.
    const int64_t lastStart = (shape.out[2 + axis] - 1) * window.strides[axis] - padBegin;
    // With size 4, kernel 3, dilation 6, both paddings 6 and stride 1, lastStart is -3. Tap 0
    // stays before the source even for the last result, and tap 2 starts at row 6, past the end,
    // so only tap 1 is left.
    int64_t first = 0;
    while (first < kernel && lastStart + first * dilation < 0) ++first;
    int64_t last = kernel - 1;
    while (last >= 0 && last * dilation - padBegin >= size) --last;
    // Going on would give the axis a kernel of no taps or fewer.
    if (first > last) continue;
    // The padding that stays is never negative.
    first = std::min(first, padBegin / dilation);
    // Each dropped tap takes one dilation off the padding, so with padEnd 7 and dilation 4 just
    // one may go.
    last = std::max(last, kernel - 1 - padEnd / dilation);
    firstTaps[axis] = first;
    window.kernel[axis] = last - first + 1;
    window.padsBegin[axis] = padBegin - first * dilation;
    window.padsEnd[axis] = padEnd - (kernel - 1 - last) * dilation;
    if (window.kernel[axis] == 1) window.dilations[axis] = 1;
  }
  return kept;
}

std::vector<float> KeptTaps(const ConvolutionShape& full, const ConvolutionShape& kept,
                            const Dims& firstTaps, const float* values) {
  const Dims& fullKernel = full.window.kernel;
  const Dims& keptKernel = kept.window.kernel;
  const int64_t fullTaps = full.window.Taps();
  const int64_t keptTaps = kept.window.Taps();
  // Each tap of the kept window, as an offset into a kernel of the full one.
  std::vector<int64_t> offsets(keptTaps);
  for (int64_t tap = 0; tap < keptTaps; ++tap) {
    int64_t rest = tap;
    int64_t offset = 0;
    int64_t stride = 1;
    for (size_t axis = keptKernel.size(); axis-- > 0;) {
      // Peels the tap's position off one axis at a time, the last axis first. For a kept 2x2
      // window at {1, 1} in a 3x3 kernel, tap 2 is row 1, column 0, which gives offset 1 + 2 * 3 =
      // 7.
      offset += (rest % keptKernel[axis] + firstTaps[axis]) * stride;
      rest /= keptKernel[axis];
      stride *= fullKernel[axis];
    }
    offsets[tap] = offset;
  }
  const int64_t kernels = DimsElementCount(full.WeightDims()) / fullTaps;
  std::vector<float> result(kernels * keptTaps);
  for (int64_t k = 0; k < kernels; ++k) {
    for (int64_t tap = 0; tap < keptTaps; ++tap) {
      result[k * keptTaps + tap] = values[k * fullTaps + offsets[tap]];
    }
  }
  return result;
}

}  // namespace ns_qim
