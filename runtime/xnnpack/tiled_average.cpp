// Average pooling whose windows tile the plane, as a mask is brought down to a coarser grid:
// kernel equal to the stride, no padding, rows of whole vectors. Over a few channels the
// planes are read as they lie, each window's rows summed a vector at a time, where XNNPACK
// would need the channels last and its wide windows cost it passes over pointer tables.
#include <arm_neon.h>

#include <memory>
#include <span>

#include "runtime/xnnpack/claims.h"
#include "runtime/xnnpack/window.h"

namespace ns_qim::runtime::xnnpack {
namespace {

constexpr int64_t kLanes = 4;

class TiledAverageStep final : public Step {
 public:
  TiledAverageStep(int64_t planes, const PlaneWindow& window) : planes(planes), window(window) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const auto& [rows, columns] = window;
    const int64_t height = rows.Output(), width = columns.Output();
    const auto taps = static_cast<float>(rows.kernel * columns.kernel);
    const float* input = inputs[0].Data<const float>();
    float* output = outputs[0].Data<float>();
    for (int64_t plane = 0; plane < planes; ++plane) {
      const float* image = input + plane * rows.input * columns.input;
      for (int64_t y = 0; y < height; ++y, output += width) {
        const float* top = image + y * rows.kernel * columns.input;
        for (int64_t x = 0; x < width; ++x) {
          // Two sums, each over every other vector of a window row.
          float32x4_t even = vdupq_n_f32(0.0f), odd = even;
          for (int64_t ky = 0; ky < rows.kernel; ++ky) {
            const float* at = top + ky * columns.input + x * columns.kernel;
            int64_t i = 0;
            for (; i + 2 * kLanes <= columns.kernel; i += 2 * kLanes) {
              even = vaddq_f32(even, vld1q_f32(at + i));
              odd = vaddq_f32(odd, vld1q_f32(at + i + kLanes));
            }
            if (i < columns.kernel) even = vaddq_f32(even, vld1q_f32(at + i));
          }
          output[x] = vaddvq_f32(vaddq_f32(even, odd)) / taps;
        }
      }
    }
  }

 private:
  int64_t planes;
  PlaneWindow window;
};

}  // namespace

std::unique_ptr<Step> ClaimTiledAverage(PrepareContext& context, const PlaneWindow& window) {
  const Shape& input = context.Input(0).shape;
  for (const PlaneAxis& axis : window) {
    if (axis.padBegin || axis.padEnd || axis.dilation != 1 || axis.kernel != axis.stride) {
      return nullptr;
    }
  }
  if (input.size() != 4 || window[1].kernel % kLanes != 0) return nullptr;
  context.SetInputLayout(0, Layout::ROW_MAJOR);
  context.SetOutputLayout(0, Layout::ROW_MAJOR);
  return std::make_unique<TiledAverageStep>(input[0] * input[1], window);
}

}  // namespace ns_qim::runtime::xnnpack
