// Linear resizing to twice the height and width with half-pixel coordinates, the enlargement of
// decoders, channels last. Each output pixel weighs its nearest input pixels 3/4 and the next ones
// 1/4 along each axis, edges clamped; the rows of two input rows blended once serve the whole
// output row. The library's resampling takes about twice as long.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/operator.h"

namespace ns_qim::runtime {

// Whether this processor runs the step (AVX2 and FMA).
bool HasDoublingResize();

// X (N, H, W, C) in memory, the result (N, 2H, 2W, C).
struct Doubling {
  int64_t images = 0;
  int64_t height = 0;
  int64_t width = 0;
  int64_t channels = 0;

  // Floats of one row of the result.
  int64_t OutputRowFloats() const { return 2 * width * channels; }
};

std::unique_ptr<Step> DoublingResizeStep(const Doubling& doubling, PrepareContext& context);

// What the step enlarges, where it is one of DoublingResizeStep's.
std::optional<Doubling> DoublingOf(const Step& step);

// Row `row` of the result of image `image`, from X, into `out`; `blended` holds a row of X.
void DoubledRow(const Doubling& doubling, const float* x, int64_t image, int64_t row,
                float* blended, float* out);

// The row kernels. `near` and `far` are rows of `count` floats; blended is 3/4 near + 1/4 far.
void BlendRows(const float* near, const float* far, int64_t count, float* blended);
// From one row of `width` pixels of `channels` values, the row of 2 * width pixels between them.
void DoubleRow(const float* row, int64_t width, int64_t channels, float* doubled);

}  // namespace ns_qim::runtime
