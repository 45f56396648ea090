// Dense convolutions over a few input channels, such as a network's first layer over the planes
// of an image, read straight from those planes and written channels last. XNNPACK would need the
// image turned channels last first, and its tiles spend as much on their ends as on sums of a
// few dozen products. Here a vector holds four neighbouring output pixels of one output channel:
// each tap is one load of four input pixels, each weight a lane, and four outputs at a time are
// turned into pixels as they are stored.
#include <arm_neon.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "runtime/xnnpack/claims.h"
#include "runtime/xnnpack/fused_activation.h"
#include "runtime/xnnpack/primitive.h"
#include "runtime/xnnpack/window.h"

namespace ns_qim::runtime::xnnpack {
namespace {

constexpr int64_t kLanes = 4;
constexpr int64_t kGroup = 4 * kLanes;  // Output channels of one pass.
constexpr int64_t kMostChannels = 4;    // Input channels; more are better served channels last.

struct Plan {
  PlaneWindow window;
  int64_t channels, outputs;
  int64_t paddedWidth;  // Of a copied input row: padding, the row, padding, and slack.
  // Floats from the first output pixel's first tap to each tap, by input channel, kernel row and
  // kernel column: one loop over the taps keeps the sums in registers, where nested loops over
  // rows and columns made the compiler store them on every tap.
  const int64_t* offsets;
  int64_t taps;
};

// Four output pixels' values of one tap of a padded row, from column `column` on.
template <int kStride>
float32x4_t Tap(const float* row, int64_t column) {
  if constexpr (kStride == 1) return vld1q_f32(row + column);
  return vld2q_f32(row + column).val[0];
}

// Adds one tap of four pixels times the weights of outputs 4 kVector to 4 kVector + 3, written
// out index by index so that the sums stay in registers.
template <int kVector>
[[gnu::always_inline]] inline void Accumulate(float32x4_t (&sum)[kGroup], float32x4_t values,
                                              float32x4_t weights) {
  sum[4 * kVector + 0] = vfmaq_laneq_f32(sum[4 * kVector + 0], values, weights, 0);
  sum[4 * kVector + 1] = vfmaq_laneq_f32(sum[4 * kVector + 1], values, weights, 1);
  sum[4 * kVector + 2] = vfmaq_laneq_f32(sum[4 * kVector + 2], values, weights, 2);
  sum[4 * kVector + 3] = vfmaq_laneq_f32(sum[4 * kVector + 3], values, weights, 3);
}

// Four outputs of `count` pixels: a to d hold one output each, a pixel a lane. Lane p of the
// four is pixel p's four outputs, which one interleaving store of a lane writes side by side.
// The sums come by value, so that they stay in registers.
template <bool kHardSwish, bool kBounded>
[[gnu::always_inline]] inline void StorePixels(
    const ActivationLanes<kHardSwish, kBounded>& activate, float32x4_t a, float32x4_t b,
    float32x4_t c, float32x4_t d, float* at, int64_t stride, int64_t count) {
  const float32x4x4_t outputs{{activate(a), activate(b), activate(c), activate(d)}};
  vst4q_lane_f32(at, outputs, 0);
  if (count > 1) vst4q_lane_f32(at + stride, outputs, 1);
  if (count > 2) vst4q_lane_f32(at + 2 * stride, outputs, 2);
  if (count > 3) vst4q_lane_f32(at + 3 * stride, outputs, 3);
}

// One tap of four pixels for the group's sixteen outputs.
[[gnu::always_inline]] inline void AddTap(float32x4_t (&sum)[kGroup], float32x4_t values,
                                          const float* w) {
  const float32x4x4_t lanes = vld1q_f32_x4(w);
  Accumulate<0>(sum, values, lanes.val[0]);
  Accumulate<1>(sum, values, lanes.val[1]);
  Accumulate<2>(sum, values, lanes.val[2]);
  Accumulate<3>(sum, values, lanes.val[3]);
}

// The sums of a kernel three columns wide, from the bias, a kernel row at a time: one offset for
// three taps, and of stride 2 two loads, whose even and odd lanes are the first two taps. In
// assembly, as the compiler loads the three taps' weights at once and has too few registers left
// for the sums; the sums go out through memory, where the activation takes them up. Sum
// 4 v + j, output 4 v + j of the group, is v16 + 4 v + j; a tap's pixels are in v0 to v2 and its
// weights in v4 to v7.
// clang-format off
#define QIM_FMLA_WEIGHTS(tap, s0, s1, s2, s3, weights)                 \
  "fmla v" #s0 ".4s, v" #tap ".4s, v" #weights ".s[0]\n"              \
  "fmla v" #s1 ".4s, v" #tap ".4s, v" #weights ".s[1]\n"              \
  "fmla v" #s2 ".4s, v" #tap ".4s, v" #weights ".s[2]\n"              \
  "fmla v" #s3 ".4s, v" #tap ".4s, v" #weights ".s[3]\n"
#define QIM_TAP(tap)                                                   \
  "ld1 {v4.4s-v7.4s}, [%[w]], #64\n"                                  \
  QIM_FMLA_WEIGHTS(tap, 16, 17, 18, 19, 4)                             \
  QIM_FMLA_WEIGHTS(tap, 20, 21, 22, 23, 5)                             \
  QIM_FMLA_WEIGHTS(tap, 24, 25, 26, 27, 6)                             \
  QIM_FMLA_WEIGHTS(tap, 28, 29, 30, 31, 7)
#define QIM_LINES(loads)                                                                   \
  asm volatile("ld1 {v4.4s-v7.4s}, [%[bias]]\n"                                           \
               "dup v16.4s, v4.s[0]\n" "dup v17.4s, v4.s[1]\n"                           \
               "dup v18.4s, v4.s[2]\n" "dup v19.4s, v4.s[3]\n"                           \
               "dup v20.4s, v5.s[0]\n" "dup v21.4s, v5.s[1]\n"                           \
               "dup v22.4s, v5.s[2]\n" "dup v23.4s, v5.s[3]\n"                           \
               "dup v24.4s, v6.s[0]\n" "dup v25.4s, v6.s[1]\n"                           \
               "dup v26.4s, v6.s[2]\n" "dup v27.4s, v6.s[3]\n"                           \
               "dup v28.4s, v7.s[0]\n" "dup v29.4s, v7.s[1]\n"                           \
               "dup v30.4s, v7.s[2]\n" "dup v31.4s, v7.s[3]\n"                           \
               "1:\n"                                                                      \
               "ldr %[line], [%[offset]], #24\n"                                           \
               "add %[at], %[origin], %[line], lsl #2\n"                                   \
               loads QIM_TAP(0) QIM_TAP(1) QIM_TAP(2)                                      \
               "cmp %[offset], %[end]\n"                                                   \
               "b.ne 1b\n"                                                                 \
               "st1 {v16.4s-v19.4s}, [%[sums]], #64\n"                                     \
               "st1 {v20.4s-v23.4s}, [%[sums]], #64\n"                                     \
               "st1 {v24.4s-v27.4s}, [%[sums]], #64\n"                                     \
               "st1 {v28.4s-v31.4s}, [%[sums]]\n"                                          \
               : [offset] "+r"(offset), [w] "+r"(w), [at] "=&r"(at), [line] "=&r"(line),  \
                 [sums] "+r"(out)                                                          \
               : [origin] "r"(origin), [end] "r"(end), [bias] "r"(bias)                    \
               : "cc", "memory", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v16",    \
                 "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26",     \
                 "v27", "v28", "v29", "v30", "v31")
// clang-format on
template <int kStride>
[[gnu::always_inline]] inline void ThreeWideLines(float (&sums)[kGroup * kLanes], const float* bias,
                                                  const float* origin, const int64_t* offset,
                                                  const int64_t* end, const float* w) {
  const float* at;
  int64_t line;
  float* out = sums;
  if constexpr (kStride == 2) {
    QIM_LINES(
        "ld2 {v0.4s, v1.4s}, [%[at]]\n"
        "add %[at], %[at], #8\n"
        "ld2 {v2.4s, v3.4s}, [%[at]]\n");
  } else {
    QIM_LINES(
        "ldr q0, [%[at]]\n"
        "ldr q1, [%[at], #4]\n"
        "ldr q2, [%[at], #8]\n");
  }
}
#undef QIM_LINES
#undef QIM_FMLA_WEIGHTS
#undef QIM_TAP

// Output pixels x to x + 3 (those below `count`) of one output row, for the `vectors` x 4
// outputs of a group from `output` on.
template <int kStride, bool kHardSwish, bool kBounded, bool kThreeWide>
void FourPixels(const Plan& plan, const float* rows, const float* weights, const float* bias,
                const FusedActivation& activation, int64_t x, int64_t count, int64_t vectors,
                float* output) {
  float32x4_t sum[kGroup];
  const float* origin = rows + x * kStride;
  const int64_t* const end = plan.offsets + plan.taps;
  if constexpr (kThreeWide) {
    float sums[kGroup * kLanes];
    ThreeWideLines<kStride>(sums, bias, origin, plan.offsets, end, weights);
#pragma GCC unroll 16
    for (int v = 0; v < kGroup; ++v) sum[v] = vld1q_f32(sums + v * kLanes);
  } else {
    const float32x4x4_t first = vld1q_f32_x4(bias);
#pragma GCC unroll 4
    for (int v = 0; v < 4; ++v) {
      sum[4 * v + 0] = vdupq_laneq_f32(first.val[v], 0);
      sum[4 * v + 1] = vdupq_laneq_f32(first.val[v], 1);
      sum[4 * v + 2] = vdupq_laneq_f32(first.val[v], 2);
      sum[4 * v + 3] = vdupq_laneq_f32(first.val[v], 3);
    }
    const float* w = weights;
    for (const int64_t* offset = plan.offsets; offset != end; ++offset, w += kGroup) {
      AddTap(sum, Tap<kStride>(origin, *offset), w);
    }
  }
  const ActivationLanes<kHardSwish, kBounded> activate(activation);
  StorePixels(activate, sum[0], sum[1], sum[2], sum[3], output, plan.outputs, count);
  if (vectors > 1) {
    StorePixels(activate, sum[4], sum[5], sum[6], sum[7], output + 4, plan.outputs, count);
  }
  if (vectors > 2) {
    StorePixels(activate, sum[8], sum[9], sum[10], sum[11], output + 8, plan.outputs, count);
  }
  if (vectors > 3) {
    StorePixels(activate, sum[12], sum[13], sum[14], sum[15], output + 12, plan.outputs, count);
  }
}

using KernelFunction = void (*)(const Plan&, const float*, const float*, const float*,
                                const FusedActivation&, int64_t, int64_t, int64_t, float*);

template <bool kHardSwish, bool kBounded, bool kThreeWide>
KernelFunction KernelOfStride(int64_t stride) {
  return stride == 2 ? FourPixels<2, kHardSwish, kBounded, kThreeWide>
                     : FourPixels<1, kHardSwish, kBounded, kThreeWide>;
}

template <bool kThreeWide>
KernelFunction KernelOfActivation(const FusedActivation& activation, int64_t stride) {
  const bool bounded = activation.low != -kUnbounded || activation.high != kUnbounded;
  if (activation.hardSwish) {
    return bounded ? KernelOfStride<true, true, kThreeWide>(stride)
                   : KernelOfStride<true, false, kThreeWide>(stride);
  }
  return bounded ? KernelOfStride<false, true, kThreeWide>(stride)
                 : KernelOfStride<false, false, kThreeWide>(stride);
}

class PlanarConvolutionStep final : public Step {
 public:
  PlanarConvolutionStep(const PlaneWindow& window, int64_t batch, int64_t channels,
                        const Tensor& weights, const float* bias)
      : batch(batch) {
    const auto& [rows, columns] = window;
    const int64_t outputs = weights.shape[0];
    // Four lanes of slack past a stride-2 load of eight.
    const int64_t padded = columns.padBegin + columns.input + columns.padEnd + 2 * kGroup;
    const int64_t kernel = rows.kernel * columns.kernel, taps = channels * kernel;
    for (int64_t line = 0; line < channels * rows.kernel; ++line) {
      for (int64_t kx = 0; kx < columns.kernel; ++kx) {
        offsets.push_back(line * padded + kx * columns.dilation);
      }
    }
    plan = {window, channels, outputs, padded, offsets.data(), taps};
    const int64_t groups = (outputs + kGroup - 1) / kGroup;
    // By group of 16 outputs, then by tap (input channel, kernel row, kernel column), then output.
    packed.assign(static_cast<size_t>(groups * taps * kGroup), 0.0f);
    const float* from = weights.Data<float>();
    for (int64_t o = 0; o < outputs; ++o) {
      for (int64_t t = 0; t < taps; ++t) {
        packed[static_cast<size_t>((o / kGroup * taps + t) * kGroup + o % kGroup)] =
            from[o * taps + t];
      }
    }
    biases.assign(static_cast<size_t>(groups * kGroup), 0.0f);
    if (bias) std::copy_n(bias, outputs, biases.begin());
  }

  int64_t HeldBytes() const {
    return static_cast<int64_t>((packed.size() + biases.size()) * sizeof(float) +
                                offsets.size() * sizeof(int64_t));
  }
  // The padded input rows that one output row reads.
  size_t ScratchBytes() const {
    return static_cast<size_t>(plan.channels * plan.window[0].kernel * plan.paddedWidth) *
           sizeof(float);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> views,
           std::span<std::byte> scratch) override {
    const Plan local = plan;
    const auto& [rows, columns] = local.window;
    const int64_t height = rows.Output(), width = columns.Output();
    const int64_t kernel = rows.kernel * columns.kernel, taps = local.channels * kernel;
    float* padded = reinterpret_cast<float*>(scratch.data());
    const KernelFunction fourPixels = ChooseKernel(columns);
    for (int64_t n = 0; n < batch; ++n) {
      const float* image =
          inputs[0].Data<const float>() + n * local.channels * rows.input * columns.input;
      float* result = views[0].Data<float>() + n * height * width * local.outputs;
      for (int64_t y = 0; y < height; ++y) {
        CopyRows(local, image, y, padded);
        float* line = result + y * width * local.outputs;
        for (int64_t group = 0; group < local.outputs; group += kGroup) {
          const float* w = packed.data() + group * taps;
          const float* b = biases.data() + group;
          for (int64_t x = 0; x < width; x += kLanes) {
            const int64_t count = std::min(kLanes, width - x);
            const int64_t vectors = std::min<int64_t>(4, (local.outputs - group) / kLanes);
            float* at = line + x * local.outputs + group;
            fourPixels(local, padded, w, b, activation, x, count, vectors, at);
          }
        }
      }
    }
  }

  bool Absorb(PrepareContext& next, size_t operand) override {
    return activation.Absorb(next, operand);
  }

  // The weights live in `packed`, the bias in `biases`.
  bool ReadsAtRun(size_t input) const override { return input == 0; }

 private:
  KernelFunction ChooseKernel(const PlaneAxis& columns) const {
    return columns.kernel == 3 && columns.dilation == 1
               ? KernelOfActivation<true>(activation, columns.stride)
               : KernelOfActivation<false>(activation, columns.stride);
  }

  // For each input channel and kernel row, the input row that output row `y` reads, with zeros
  // in the padding and past it; a row wholly in padding is zeros.
  static void CopyRows(const Plan& plan, const float* image, int64_t y, float* padded) {
    const auto& [rows, columns] = plan.window;
    float* row = padded;
    for (int64_t c = 0; c < plan.channels; ++c) {
      for (int64_t ky = 0; ky < rows.kernel; ++ky, row += plan.paddedWidth) {
        const int64_t iy = y * rows.stride - rows.padBegin + ky * rows.dilation;
        std::fill_n(row, plan.paddedWidth, 0.0f);
        if (iy < 0 || iy >= rows.input) continue;
        std::copy_n(image + (c * rows.input + iy) * columns.input, columns.input,
                    row + columns.padBegin);
      }
    }
  }

  int64_t batch;
  Plan plan;
  std::vector<int64_t> offsets;  // What `plan.offsets` points to.
  std::vector<float> packed, biases;
  FusedActivation activation;
};

}  // namespace

std::unique_ptr<Step> ClaimPlanarConvolution(PrepareContext& context) {
  const Tensor* weights = ConstantFilter(context);
  if (!weights || context.Int("group", 1) != 1) return nullptr;
  const ValueInfo& input = context.Input(0);
  const Shape& filter = weights->shape;
  if (filter[1] != input.shape[1] || filter[1] > kMostChannels || filter[2] * filter[3] < 2 ||
      filter[0] % kLanes) {
    return nullptr;
  }
  const float* bias = nullptr;
  if (!ReadConstantBias(context, filter[0], bias)) return nullptr;
  const std::optional<PlaneWindow> window = ReadFilterWindow(context, input.shape, filter);
  if (!window) return nullptr;
  // Strides of 1 and 2 along the row, which the loads take as they come or every other one.
  const PlaneAxis& columns = (*window)[1];
  if (columns.stride > 2 || (columns.stride == 2 && columns.dilation != 1)) return nullptr;
  auto step = std::make_unique<PlanarConvolutionStep>(*window, input.shape[0], input.shape[1],
                                                      *weights, bias);
  context.HoldBytes(step->HeldBytes());
  context.RequestScratch(step->ScratchBytes());
  context.SetInputLayout(0, Layout::ROW_MAJOR);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return step;
}

}  // namespace ns_qim::runtime::xnnpack
