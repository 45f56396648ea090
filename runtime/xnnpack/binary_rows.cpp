#include "runtime/xnnpack/binary_rows.h"

#include <arm_neon.h>

#include <algorithm>

namespace ns_qim::runtime::xnnpack {
namespace {

constexpr int64_t kLanes = 4;

// Each operation on four lanes. The last few elements of a row take the same instruction on a
// vector of copies, so that they round and treat NaNs as the rest do.
struct Add {
  static float32x4_t Of(float32x4_t a, float32x4_t b) { return vaddq_f32(a, b); }
};
struct Sub {
  static float32x4_t Of(float32x4_t a, float32x4_t b) { return vsubq_f32(a, b); }
};
struct Mul {
  static float32x4_t Of(float32x4_t a, float32x4_t b) { return vmulq_f32(a, b); }
};
struct Max {
  static float32x4_t Of(float32x4_t a, float32x4_t b) { return vmaxq_f32(a, b); }
};
struct Min {
  static float32x4_t Of(float32x4_t a, float32x4_t b) { return vminq_f32(a, b); }
};

template <class Op>
float OfOne(float a, float b) {
  return vgetq_lane_f32(Op::Of(vdupq_n_f32(a), vdupq_n_f32(b)), 0);
}

// Where the step has taken in the addition after it, each result adds the value of `addend` at
// its place, as a second rounding, as the two nodes would.
template <bool kSum>
struct Addend {
  const float* values;

  float32x4_t To(float32x4_t value, int64_t at) const {
    if constexpr (!kSum) return value;
    return vaddq_f32(value, vld1q_f32(values + at));
  }
  float To(float value, int64_t at) const {
    if constexpr (!kSum) return value;
    return value + values[at];
  }
  Addend Past(int64_t count) const { return {kSum ? values + count : values}; }
  // Four vectors from `at` on, their values loaded in one instruction.
  float32x4x4_t To(float32x4x4_t four, int64_t at) const {
    if constexpr (!kSum) return four;
    const float32x4x4_t added = vld1q_f32_x4(values + at);
    for (int v = 0; v < 4; ++v) four.val[v] = vaddq_f32(four.val[v], added.val[v]);
    return four;
  }
};

// `count` results of operands that both advance.
template <class Op, bool kSum>
[[gnu::always_inline]] inline void Span(const float* a, const float* b, float* output,
                                        int64_t count, Addend<kSum> addend) {
  int64_t i = 0;
  // Four vectors of each operand a step, each loaded and stored in one instruction.
  for (; i + 4 * kLanes <= count; i += 4 * kLanes) {
    const float32x4x4_t first = vld1q_f32_x4(a + i), second = vld1q_f32_x4(b + i);
    float32x4x4_t result;
    for (int v = 0; v < 4; ++v) result.val[v] = Op::Of(first.val[v], second.val[v]);
    vst1q_f32_x4(output + i, addend.To(result, i));
  }
  for (; i + kLanes <= count; i += kLanes) {
    vst1q_f32(output + i, addend.To(Op::Of(vld1q_f32(a + i), vld1q_f32(b + i)), i));
  }
  for (; i < count; ++i) output[i] = addend.To(OfOne<Op>(a[i], b[i]), i);
}

// `count` results of one operand that advances and a scalar, in the node's order.
template <class Op, bool kScalarFirst, bool kSum>
void WithScalar(const float* values, float scalar, float* output, int64_t count,
                Addend<kSum> addend) {
  const float32x4_t repeated = vdupq_n_f32(scalar);
  auto apply = [&](float32x4_t value) {
    return kScalarFirst ? Op::Of(repeated, value) : Op::Of(value, repeated);
  };
  int64_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    vst1q_f32(output + i, addend.To(apply(vld1q_f32(values + i)), i));
  }
  for (; i < count; ++i) {
    output[i] =
        addend.To(kScalarFirst ? OfOne<Op>(scalar, values[i]) : OfOne<Op>(values[i], scalar), i);
  }
}

// A repeated row of a few vectors, such as a gate for a few channels, stays in registers.
constexpr int64_t kHeldRow = 8 * kLanes;

template <class Op, bool kRepeatedFirst, bool kSum>
void HeldRow(const float* values, const float* repeated, float* output, int64_t rows, int64_t width,
             Addend<kSum> addend) {
  float32x4_t row[kHeldRow / kLanes];
  const int64_t vectors = width / kLanes;
  for (int64_t v = 0; v < vectors; ++v) row[v] = vld1q_f32(repeated + v * kLanes);
  auto apply = [&](int64_t at, float32x4_t held) {
    const float32x4_t value = vld1q_f32(values + at);
    vst1q_f32(output + at,
              addend.To(kRepeatedFirst ? Op::Of(held, value) : Op::Of(value, held), at));
  };
  const int64_t count = rows * width;
  // Rows of four vectors, as for sixteen channels, a row an instruction; others vector by
  // vector.
  if (vectors == 4) {
    for (int64_t i = 0; i < count; i += 4 * kLanes) {
      float32x4x4_t four = vld1q_f32_x4(values + i);
      for (int v = 0; v < 4; ++v) {
        four.val[v] = kRepeatedFirst ? Op::Of(row[v], four.val[v]) : Op::Of(four.val[v], row[v]);
      }
      vst1q_f32_x4(output + i, addend.To(four, i));
    }
    return;
  }
  for (int64_t i = 0; i < count; i += width) {
    for (int64_t v = 0; v < vectors; ++v) apply(i + v * kLanes, row[v]);
  }
}

template <class Op, bool kSum>
void Walk(const RowBroadcast& broadcast, const float* first, const float* second, float* output,
          Addend<kSum> addend) {
  const int64_t rows = broadcast.rows, width = broadcast.width;
  const bool firstRepeats = broadcast.repeats[0], secondRepeats = broadcast.repeats[1];
  if (!firstRepeats && !secondRepeats) {
    return Span<Op>(first, second, output, rows * width, addend);
  }
  if (width == 1) {
    return firstRepeats ? WithScalar<Op, true>(second, *first, output, rows, addend)
                        : WithScalar<Op, false>(first, *second, output, rows, addend);
  }
  if (width % kLanes == 0 && width <= kHeldRow) {
    return firstRepeats ? HeldRow<Op, true>(second, first, output, rows, width, addend)
                        : HeldRow<Op, false>(first, second, output, rows, width, addend);
  }
  for (int64_t row = 0; row < rows; ++row) {
    const float* a = firstRepeats ? first : first + row * width;
    const float* b = secondRepeats ? second : second + row * width;
    Span<Op>(a, b, output + row * width, width, addend.Past(row * width));
  }
}

template <class Op>
void WalkOf(const RowBroadcast& broadcast, const float* first, const float* second, float* output,
            const float* addend) {
  if (addend) return Walk<Op>(broadcast, first, second, output, Addend<true>{addend});
  Walk<Op>(broadcast, first, second, output, Addend<false>{nullptr});
}

}  // namespace

std::optional<RowOperation> RowArithmetic(std::string_view opType) {
  if (opType == "Add" || opType == "Sum") return RowOperation::kAdd;
  if (opType == "Sub") return RowOperation::kSub;
  if (opType == "Mul") return RowOperation::kMul;
  if (opType == "Max") return RowOperation::kMax;
  if (opType == "Min") return RowOperation::kMin;
  return std::nullopt;
}

std::optional<RowBroadcast> RowBroadcastOf(const Shape& first, const Shape& second,
                                           const Shape& output) {
  if (first.size() != output.size() || second.size() != output.size()) return std::nullopt;
  RowBroadcast broadcast;
  const Shape* operands[2] = {&first, &second};
  // An operand repeats where it is 1 on a leading run of axes on which the output is larger,
  // and matches the output from there on.
  size_t split = 0;
  for (size_t i = 0; i < 2; ++i) {
    const Shape& shape = *operands[i];
    const auto lead = std::ranges::find_if(shape, [](int64_t extent) { return extent != 1; });
    const auto along = output.begin() + (lead - shape.begin());
    if (!std::equal(lead, shape.end(), along)) return std::nullopt;
    if (std::equal(shape.begin(), shape.end(), output.begin())) continue;
    if (broadcast.repeats[1 - i]) return std::nullopt;
    broadcast.repeats[i] = true;
    split = static_cast<size_t>(lead - shape.begin());
  }
  for (size_t axis = 0; axis < output.size(); ++axis) {
    (axis < split ? broadcast.rows : broadcast.width) *= output[axis];
  }
  return broadcast;
}

void ComputeRows(RowOperation operation, const RowBroadcast& broadcast, const float* first,
                 const float* second, float* output, const float* addend) {
  switch (operation) {
    case RowOperation::kAdd:
      return WalkOf<Add>(broadcast, first, second, output, addend);
    case RowOperation::kSub:
      return WalkOf<Sub>(broadcast, first, second, output, addend);
    case RowOperation::kMul:
      return WalkOf<Mul>(broadcast, first, second, output, addend);
    case RowOperation::kMax:
      return WalkOf<Max>(broadcast, first, second, output, addend);
    case RowOperation::kMin:
      return WalkOf<Min>(broadcast, first, second, output, addend);
  }
}

}  // namespace ns_qim::runtime::xnnpack
