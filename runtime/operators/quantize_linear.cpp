// QuantizeLinear, DequantizeLinear and DynamicQuantizeLinear.
//
// A scale and its zero point apply to the whole tensor, to each index of one axis, or (from
// opset 21) to blocks of consecutive indices along one axis. The three are one walk: the input is
// seen as (outer, axis, inner), and the parameter of element (o, i, n) lies at
// o * outerStride + (i / block) * axisStride + n * innerStride.
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "runtime/operators/quantized.h"
#include "runtime/operators/quantized_gemm.h"

namespace ns_qim::runtime {
namespace {

using quantized::IntegerRange;
using quantized::OptionalInput;

struct Granularity {
  int64_t outer = 1, axis = 1, inner = 1;  // Extents of the input.
  int64_t block = 1;
  int64_t outerStride = 0, axisStride = 0, innerStride = 0;
};

// Reads axis and block_size against the shape of the scale (input 1) and of the zero point
// (input 2, where given).
Granularity ReadGranularity(PrepareContext& context) {
  const Shape& x = context.Input(0).shape;
  const Shape& scale = context.Input(1).shape;
  if (context.HasInput(2) && context.Input(2).shape != scale) {
    PrepareContext::Refuse("the zero point and the scale differ in shape");
  }
  const int64_t blockSize = context.Opset() >= 21 ? context.Int("block_size", 0) : 0;
  Granularity g;
  g.inner = ElementCount(x);
  if (blockSize == 0 && ElementCount(scale) == 1 && scale.size() <= 1) return g;
  if (context.Opset() < 13) PrepareContext::Refuse("the scale must be a scalar before opset 13");
  if (x.empty()) PrepareContext::Refuse("a scalar input takes a scalar scale");
  const auto rank = static_cast<int64_t>(x.size());
  const auto axis =
      static_cast<size_t>(PrepareContext::NormalizeAxis(context.Int("axis", 1), rank));
  g.outer = ElementCount(std::span(x).first(axis));
  g.axis = x[axis];
  g.inner = ElementCount(std::span(x).subspan(axis + 1));
  if (blockSize < 0) PrepareContext::Refuse("block_size must not be negative");
  if (blockSize == 0) {
    if (scale.size() != 1 || scale[0] != g.axis) {
      PrepareContext::Refuse("a scale per axis must be 1-D and as long as the axis, " +
                             std::to_string(g.axis));
    }
    g.axisStride = 1;
    return g;
  }
  Shape expected = x;
  expected[axis] = (g.axis + blockSize - 1) / blockSize;
  if (scale != expected) {
    PrepareContext::Refuse("a scale of blocks of " + std::to_string(blockSize) +
                           " must have the input's shape with the axis divided into blocks");
  }
  g.block = blockSize;
  g.innerStride = 1;
  g.axisStride = g.inner;
  g.outerStride = expected[axis] * g.inner;
  return g;
}

// x / scale rounded to nearest even, plus the zero point, saturated. NaN, which has no integer,
// becomes the zero point.
inline int32_t Quantize(float x, float scale, int32_t zeroPoint, const IntegerRange& range) {
  const float rounded = std::nearbyint(x / scale);
  if (std::isnan(rounded)) return zeroPoint;
  const double shifted = std::clamp(static_cast<double>(rounded) + zeroPoint,
                                    static_cast<double>(range.lo), static_cast<double>(range.hi));
  return static_cast<int32_t>(shifted);
}

// Quantize over a run that shares its scale and zero point, in a form that vectorises: the
// quotient is first clamped to just past the range, where saturation decides anyway, so that
// adding and taking away 1.5 * 2^23 rounds it to nearest even.
template <class Q>
void QuantizeRun(const float* __restrict x, int64_t count, float scale, int32_t zeroPoint,
                 const IntegerRange& range, Q* __restrict y) {
  const auto low = static_cast<float>(range.lo - zeroPoint - 1);
  const auto high = static_cast<float>(range.hi - zeroPoint + 1);
  constexpr float kUnits = 0x1.8p23F;
  const int32_t lo = range.lo;
  const int32_t hi = range.hi;
  for (int64_t i = 0; i < count; ++i) {
    float quotient = x[i] / scale;
    quotient = quotient == quotient ? quotient : 0.0F;  // NaN becomes the zero point.
    quotient = quotient < low ? low : quotient;
    quotient = quotient > high ? high : quotient;
    int32_t value = static_cast<int32_t>((quotient + kUnits) - kUnits) + zeroPoint;
    value = value < lo ? lo : value;
    value = value > hi ? hi : value;
    y[i] = static_cast<Q>(value);
  }
}

template <class Q>
int64_t ParameterAt(const TensorView& view, int64_t index) {
  return view.data ? int64_t{view.Data<const Q>()[index]} : 0;
}

// Inputs: x, scale, zero point (optional); output y of type Q.
template <class Q>
class QuantizeStep final : public Step {
 public:
  QuantizeStep(Granularity g, const IntegerRange& range) : g_(g), range_(range) {}
  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const float* x = inputs[0].Data<const float>();
    const float* scales = inputs[1].Data<const float>();
    Q* y = outputs[0].Data<Q>();
    const TensorView zero = OptionalInput(inputs, 2);
    for (int64_t o = 0; o < g_.outer; ++o) {
      for (int64_t i = 0; i < g_.axis; ++i) {
        const int64_t first = o * g_.outerStride + (i / g_.block) * g_.axisStride;
        if (g_.innerStride == 0) {
          const auto zeroPoint = static_cast<int32_t>(ParameterAt<Q>(zero, first));
          if (sizeof(Q) > 1 ||
              !quantized::QuantizeBytes(x, g_.inner, scales[first], zeroPoint, std::is_signed_v<Q>,
                                        reinterpret_cast<uint8_t*>(y))) {
            QuantizeRun(x, g_.inner, scales[first], zeroPoint, range_, y);
          }
          x += g_.inner;
          y += g_.inner;
          continue;
        }
        for (int64_t n = 0; n < g_.inner; ++n) {
          const int64_t p = first + n * g_.innerStride;
          *y++ = static_cast<Q>(
              Quantize(*x++, scales[p], static_cast<int32_t>(ParameterAt<Q>(zero, p)), range_));
        }
      }
    }
  }

 private:
  Granularity g_;
  IntegerRange range_;
};

// Dequantize over a run that shares its scale and zero point, in a form that vectorises: the
// difference of values narrower than 32 bits is exact in int32 as in floats.
template <class Q>
void DequantizeRun(const Q* __restrict x, int64_t count, float scale, int64_t zeroPoint,
                   float* __restrict y) {
  if constexpr (sizeof(Q) <= 2) {
    const auto zero = static_cast<int32_t>(zeroPoint);
    for (int64_t n = 0; n < count; ++n) y[n] = static_cast<float>(int32_t{x[n]} - zero) * scale;
  } else {
    for (int64_t n = 0; n < count; ++n)
      y[n] = static_cast<float>(int64_t{x[n]} - zeroPoint) * scale;
  }
}

// Inputs: x of type Q, scale, zero point (optional); output y of floats.
template <class Q>
class DequantizeStep final : public Step {
 public:
  explicit DequantizeStep(Granularity g) : g_(g) {}
  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const Q* x = inputs[0].Data<const Q>();
    const float* scales = inputs[1].Data<const float>();
    float* y = outputs[0].Data<float>();
    const TensorView zero = OptionalInput(inputs, 2);
    for (int64_t o = 0; o < g_.outer; ++o) {
      for (int64_t i = 0; i < g_.axis; ++i) {
        const int64_t first = o * g_.outerStride + (i / g_.block) * g_.axisStride;
        if (g_.innerStride == 0) {
          if (sizeof(Q) > 1 ||
              !quantized::DequantizeBytes(
                  reinterpret_cast<const uint8_t*>(x), g_.inner, scales[first],
                  static_cast<int32_t>(ParameterAt<Q>(zero, first)), std::is_signed_v<Q>, y)) {
            DequantizeRun(x, g_.inner, scales[first], ParameterAt<Q>(zero, first), y);
          }
          x += g_.inner;
          y += g_.inner;
          continue;
        }
        for (int64_t n = 0; n < g_.inner; ++n) {
          const int64_t p = first + n * g_.innerStride;
          // The difference is an exact integer, rounded to a float only beyond 2^24 (from
          // 32-bit inputs); then the product rounds.
          const auto centred = static_cast<float>(int64_t{*x++} - ParameterAt<Q>(zero, p));
          *y++ = centred * scales[p];
        }
      }
    }
  }

 private:
  Granularity g_;
};

template <template <class> class StepOf, class... Args>
std::unique_ptr<Step> MakeTyped(DataType type, Args&&... args) {
  switch (type) {
    case DataType::INT8:
      return std::make_unique<StepOf<int8_t>>(std::forward<Args>(args)...);
    case DataType::UINT8:
      return std::make_unique<StepOf<uint8_t>>(std::forward<Args>(args)...);
    case DataType::INT16:
      return std::make_unique<StepOf<int16_t>>(std::forward<Args>(args)...);
    default:
      return std::make_unique<StepOf<uint16_t>>(std::forward<Args>(args)...);
  }
}

// The element types of output_dtype, by their number in the graph format, that are refused by
// name rather than as unknown.
std::string OutputTypeText(int64_t code) {
  switch (code) {
    case 17:
    case 18:
    case 19:
    case 20:
      return "a float8 type";
    case 21:
      return "UINT4";
    case 22:
      return "INT4";
    default:
      return "element type " + std::to_string(code);
  }
}

// The type of QuantizeLinear's output: the zero point's, else output_dtype's, else UINT8.
DataType QuantizedOutputType(PrepareContext& context) {
  const int64_t code = context.Opset() >= 21 ? context.Int("output_dtype", 0) : 0;
  DataType fromCode = DataType::UINT8;
  if (code != 0) {
    constexpr std::pair<int64_t, DataType> kCodes[] = {
        {2, DataType::UINT8}, {3, DataType::INT8}, {4, DataType::UINT16}, {5, DataType::INT16}};
    const auto* row = std::ranges::find(kCodes, code, &std::pair<int64_t, DataType>::first);
    if (row == std::end(kCodes)) {
      PrepareContext::Refuse("quantizing to " + OutputTypeText(code) + " is not supported");
    }
    fromCode = row->second;
  }
  if (!context.HasInput(2)) return fromCode;
  const DataType type = context.Input(2).type;
  if (code != 0 && type != fromCode) {
    PrepareContext::Refuse("output_dtype and the zero point's type differ");
  }
  return type;
}

void RequireQuantizedType(DataType type, std::string_view role) {
  if (quantized::FindRange(type)) return;
  PrepareContext::Refuse(std::string(role) + " is of " + quantized::TypeText(type) +
                         ", where INT8, UINT8, INT16 and UINT16 are supported");
}

// One scale and zero point for all values treats each alike wherever it lies, so the step takes
// its input in the layout of the convolutions around it rather than having it transposed.
void SetLayoutFreePerTensor(PrepareContext& context, const Granularity& g) {
  if (g.outer == 1 && g.axis == 1 && g.innerStride == 0) context.SetLayoutFree();
}

}  // namespace

std::unique_ptr<Step> PrepareQuantizeLinear(PrepareContext& context) {
  quantized::RequireFloat(context, 0, "the input");
  quantized::RequireFloat(context, 1, "the scale");
  const DataType type = QuantizedOutputType(context);
  RequireQuantizedType(type, "the output");
  const Granularity g = ReadGranularity(context);
  const Shape& shape = context.Input(0).shape;
  context.SetOutput(0, type, shape);
  context.AddWork(ElementCount(shape));
  SetLayoutFreePerTensor(context, g);
  return MakeTyped<QuantizeStep>(type, g, *quantized::FindRange(type));
}

std::unique_ptr<Step> PrepareDequantizeLinear(PrepareContext& context) {
  const DataType type = context.Input(0).type;
  // Biases of 32 bits are dequantized too.
  if (type != DataType::INT32) RequireQuantizedType(type, "the input");
  quantized::RequireFloat(context, 1, "the scale");
  if (context.HasInput(2) && context.Input(2).type != type) {
    PrepareContext::Refuse("the zero point and the input differ in type");
  }
  const Granularity g = ReadGranularity(context);
  const Shape& shape = context.Input(0).shape;
  context.SetOutput(0, DataType::FLOAT, shape);
  context.AddWork(ElementCount(shape));
  SetLayoutFreePerTensor(context, g);
  if (type == DataType::INT32) return std::make_unique<DequantizeStep<int32_t>>(g);
  return MakeTyped<DequantizeStep>(type, g);
}

namespace {

// Outputs: y, its scale and its zero point, all from the range of x widened to hold 0.
class DynamicQuantizeStep final : public Step {
 public:
  explicit DynamicQuantizeStep(int64_t count) : count_(count) {}
  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const float* x = inputs[0].Data<const float>();
    float low = 0;
    float high = 0;
    for (int64_t i = 0; i < count_; ++i) {
      low = std::min(low, x[i]);  // NaN compares false and is passed over.
      high = std::max(high, x[i]);
    }
    constexpr IntegerRange kRange{DataType::UINT8, 0, 255};
    // In floats throughout, as the scale is a float that the next node reads.
    const float scale = (high - low) / 255.0F;
    int32_t zeroPoint = 0;
    if (scale > 0) {
      const float shifted = std::clamp((0.0F - low) / scale, 0.0F, 255.0F);
      zeroPoint = static_cast<int32_t>(std::nearbyint(shifted));
    }
    auto* y = outputs[0].Data<uint8_t>();
    for (int64_t i = 0; i < count_; ++i) {
      // An input of zeros alone has a scale of 0: every value is the zero point, 0.
      y[i] = scale > 0 ? static_cast<uint8_t>(Quantize(x[i], scale, zeroPoint, kRange)) : 0;
    }
    *outputs[1].Data<float>() = scale;
    *outputs[2].Data<uint8_t>() = static_cast<uint8_t>(zeroPoint);
  }

 private:
  int64_t count_;
};

}  // namespace

std::unique_ptr<Step> PrepareDynamicQuantizeLinear(PrepareContext& context) {
  quantized::RequireFloat(context, 0, "the input");
  const Shape& shape = context.Input(0).shape;
  if (ElementCount(shape) == 0) PrepareContext::Refuse("an empty input has no range");
  if (context.OutputCount() != 3) PrepareContext::Refuse("the node must have three outputs");
  context.SetOutput(0, DataType::UINT8, shape);
  context.SetOutput(1, DataType::FLOAT, {});
  context.SetOutput(2, DataType::UINT8, {});
  context.AddWork(2 * ElementCount(shape));
  return std::make_unique<DynamicQuantizeStep>(ElementCount(shape));
}

}  // namespace ns_qim::runtime
