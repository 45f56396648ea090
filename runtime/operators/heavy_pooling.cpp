// MaxPool, AveragePool and their global forms, on planes of one to three axes.
//
// For each output position of each axis a table gives the first tap inside the input and how many
// follow, so that the loops never test a tap against the borders.
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "runtime/element_types.h"
#include "runtime/operators/elementwise_loops.h"
#include "runtime/operators/heavy.h"
#include "runtime/operators/heavy_window.h"
#include "runtime/work_prices.h"

namespace ns_qim::runtime {
namespace {

// The three vectors run in parallel, one entry per output position of the axis.
struct AxisTaps {
  std::vector<int64_t> first;   // Input index of the first tap inside the input.
  std::vector<int64_t> count;   // Taps inside the input.
  std::vector<int64_t> padded;  // Taps inside the padded input, for count_include_pad.
};

// Turns one axis into its table. With input 5, kernel 3, stride 2, dilation 1 and one pad at each
// end, output 0 starts at -1: lo is 1 and hi is 3, so first is 0, count 2 and padded 3. Output 2
// starts at 3 with room for 2, so first is 3, count 2 and padded 3.
AxisTaps Taps(const WindowAxis& axis) {
  AxisTaps taps;
  for (int64_t o = 0; o < axis.output; ++o) {
    const int64_t start = o * axis.stride - axis.padBegin;
    // Rounds up to the first tap at or after index 0. With start -3 and dilation 2, lo is (3 + 1)
    // / 2 = 2, and tap 2 lands on index 1; rounding down would pick tap 1 at index -1.
    const int64_t lo = start >= 0 ? 0 : (-start + axis.dilation - 1) / axis.dilation;
    const int64_t room = axis.input - start;
    // Also rounds up, since a tap at offset 0 needs only one element of room: 5 elements at
    // dilation 2 hold taps 0, 2 and 4, which is 3. The test on `room` handles a window that starts
    // past the input.
    const int64_t hi =
        room <= 0 ? 0 : std::min(axis.kernel, (room + axis.dilation - 1) / axis.dilation);
    taps.first.push_back(start + lo * axis.dilation);
    // The clamp keeps a window whose taps all miss the input at zero taps rather than a negative
    // number.
    taps.count.push_back(std::max<int64_t>(0, hi - lo));
    const int64_t paddedRoom = axis.input + axis.padEnd - start;
    // Padding before the input is counted because the room is measured from `start`. The result
    // drops below the kernel when ceil mode lets the last window run past the end padding: with
    // input 6, kernel 3, stride 2 and no pads, the window at 4 counts 2 taps.
    taps.padded.push_back(std::min(axis.kernel, (paddedRoom + axis.dilation - 1) / axis.dilation));
  }
  return taps;
}

// What the max and average steps share: the sized window and the tap tables worked out from it.
struct Pooling {
  WindowGeometry window;
  int64_t planes = 0;  // N * C.
  std::array<AxisTaps, kWindowAxes> taps;

  explicit Pooling(const WindowGeometry& w, int64_t planeCount) : window(w), planes(planeCount) {
    // The tables are a snapshot of the axes, so the window must have its output sizes by now and
    // must not change afterwards.
    for (int a = 0; a < kWindowAxes; ++a) taps[a] = Taps(window.axes[a]);
  }
};

// `types` are the element types the operator takes; its output has the input's.
Pooling PreparePooling(PrepareContext& context, bool allowDilations, TypeSet types) {
  const ValueInfo& x = context.Input(0);
  if (!Contains(types, x.type)) {
    context.Refuse(std::string("pooling of ") + TypeName(x.type) + " is not supported");
  }
  WindowGeometry window = ReadWindow(context, x.shape, {}, allowDilations);
  // Fills in the output sizes, which the output shape, the work estimate and the tables in Pooling
  // all read; it therefore has to come before them.
  SizeForwardWindow(window, context.Int("ceil_mode", 0) != 0);
  for (const WindowAxis& axis : window.axes) {
    // Wider padding would leave windows that see nothing of the input.
    if (axis.padBegin >= axis.Extent() || axis.padEnd >= axis.Extent()) {
      context.Refuse("pads as wide as the window are not supported");
    }
  }
  context.SetOutput(0, x.type, WindowOutputShape(window, x.shape[0], x.shape[1]));
  const int64_t planes = x.shape[0] * x.shape[1];
  const auto& [az, ay, ax] = window.axes;
  context.AddWork(WindowWork(context.OpType(), WorkProduct({planes, window.OutputPlane(), az.kernel,
                                                            ay.kernel, ax.kernel})));
  return Pooling(window, planes);
}

// A NaN wins, as it does in the reference frameworks.
template <class T>
bool Beats(T x, T best) {
  // NaN is tested only for floating types. Once `best` is NaN, x > best is false for every number,
  // so only another NaN can replace it.
  if constexpr (std::is_floating_point_v<T>) {
    return x > best || std::isnan(x);
  } else {
    return x > best;
  }
}

// Takes the maximum of each window and, when a second output is there, the position it came from.
// Ties keep the tap visited first, because Beats compares strictly; among several NaNs the last
// one visited is kept.
template <class T>
class MaxPoolStep final : public Step {
 public:
  MaxPoolStep(Pooling pooling, bool columnMajor)
      : p_(std::move(pooling)), columnMajor_(columnMajor) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const auto& [az, ay, ax] = p_.window.axes;
    const auto& [tz, ty, tx] = p_.taps;
    const int64_t inPlane = p_.window.InputPlane();
    const T* x = inputs[0].Data<const T>();
    T* y = outputs[0].Data<T>();
    // Null when only the values are asked for, and then the index arithmetic is skipped.
    int64_t* indices = outputs.size() > 1 ? outputs[1].Data<int64_t>() : nullptr;
    for (int64_t plane = 0; plane < p_.planes; ++plane) {
      const T* in = x + plane * inPlane;
      for (int64_t oz = 0; oz < az.output; ++oz) {
        for (int64_t oy = 0; oy < ay.output; ++oy) {
          for (int64_t ox = 0; ox < ax.output; ++ox) {
            // Every window sees at least one tap of the input, which replaces this.
            T best = std::numeric_limits<T>::lowest();
            // Input coordinates of the current best, not tap numbers, so that the index below can
            // be built from them directly.
            int64_t bz = 0, by = 0, bx = 0;
            for (int64_t kz = 0; kz < tz.count[oz]; ++kz) {
              const int64_t iz = tz.first[oz] + kz * az.dilation;
              for (int64_t ky = 0; ky < ty.count[oy]; ++ky) {
                const int64_t iy = ty.first[oy] + ky * ay.dilation;
                // Points at the start of the input row rather than at the first tap, since `ix`
                // must stay a true coordinate for the indices.
                const T* row = in + (iz * ay.input + iy) * ax.input;
                for (int64_t kx = 0; kx < tx.count[ox]; ++kx) {
                  const int64_t ix = tx.first[ox] + kx * ax.dilation;
                  // The first tap is taken whatever its value. Without that, a window holding only
                  // minus infinity would return the lowest finite float, and a window of lowest
                  // values would report position 0.
                  if (Beats(row[ix], best) || (kz == 0 && ky == 0 && kx == 0)) {
                    best = row[ix];
                    bz = iz, by = iy, bx = ix;
                  }
                }
              }
            }
            *y++ = best;
            if (!indices) continue;
            // The position within the plane, with either x or z varying fastest. In a plane of 3
            // rows and 4 columns with z of size 1, row 1 and column 2 give 1 * 4 + 2 = 6 in row
            // order and 1 + 3 * 2 = 7 in column order. The plane's offset is added in both orders,
            // so indices count from the start of the whole input.
            const int64_t within = columnMajor_ ? bz + az.input * (by + ay.input * bx)
                                                : (bz * ay.input + by) * ax.input + bx;
            *indices++ = plane * inPlane + within;
          }
        }
      }
    }
  }

 private:
  Pooling p_;
  bool columnMajor_;
};

// Averages each window over a divisor read from the tables: either the taps that were summed, or
// also those in the padding.
class AveragePoolStep final : public Step {
 public:
  AveragePoolStep(Pooling pooling, bool countPadding)
      : p_(std::move(pooling)), countPadding_(countPadding) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const auto& [az, ay, ax] = p_.window.axes;
    const auto& [tz, ty, tx] = p_.taps;
    const int64_t inPlane = p_.window.InputPlane();
    const float* x = inputs[0].Data<const float>();
    float* y = outputs[0].Data<float>();
    for (int64_t plane = 0; plane < p_.planes; ++plane) {
      const float* in = x + plane * inPlane;
      for (int64_t oz = 0; oz < az.output; ++oz) {
        for (int64_t oy = 0; oy < ay.output; ++oy) {
          for (int64_t ox = 0; ox < ax.output; ++ox) {
            float sum = 0;
            for (int64_t kz = 0; kz < tz.count[oz]; ++kz) {
              const int64_t iz = tz.first[oz] + kz * az.dilation;
              for (int64_t ky = 0; ky < ty.count[oy]; ++ky) {
                const int64_t iy = ty.first[oy] + ky * ay.dilation;
                // Padding is never read: it would add zero to the sum, so it matters only to the
                // divisor.
                const float* row = in + (iz * ay.input + iy) * ax.input + tx.first[ox];
                for (int64_t kx = 0; kx < tx.count[ox]; ++kx) sum += row[kx * ax.dilation];
              }
            }
            // A window is a box, so its tap count is the product of the counts per axis. For a 3 x
            // 3 window with one pad, the top left output sums 4 values and divides by 9 with
            // padding counted, or by 4 without.
            const int64_t divisor = countPadding_ ? tz.padded[oz] * ty.padded[oy] * tx.padded[ox]
                                                  : tz.count[oz] * ty.count[oy] * tx.count[ox];
            *y++ = sum / static_cast<float>(divisor);
          }
        }
      }
    }
  }

 private:
  Pooling p_;
  bool countPadding_;
};

// Global pooling: one value per plane.
template <bool kMaximum>
class GlobalPoolStep final : public Step {
 public:
  // `size` is the number of elements in a plane, over all axes after the first two; their
  // individual lengths do not matter here.
  GlobalPoolStep(int64_t planes, int64_t size) : planes_(planes), size_(size) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const float* x = inputs[0].Data<const float>();
    float* y = outputs[0].Data<float>();
    for (int64_t plane = 0; plane < planes_; ++plane) {
      const float* in = x + plane * size_;
      y[plane] = kMaximum ? Maximum(in) : static_cast<float>(Sum(in) / static_cast<double>(size_));
    }
  }

 private:
  float Maximum(const float* in) const {
    // Starting from minus infinity is enough here because no position is reported; it is also the
    // result for an empty plane.
    float best = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < size_; ++i) {
      if (in[i] > best || std::isnan(in[i])) best = in[i];
      // No later value could replace a NaN, so the rest of the plane need not be read.
      if (std::isnan(best)) break;
    }
    return best;
  }

  // Sums in float lanes over short stretches, which vectorise, and adds the stretches in double.
  double Sum(const float* in) const {
    // Separate lanes let the compiler use vector adds without reordering a float sum. A full
    // stretch puts 64 values in each lane before they move to the double total, which limits the
    // rounding error that float sums build up on large planes.
    constexpr int64_t kLanes = 8;
    constexpr int64_t kStretch = 512;
    double total = 0;
    for (int64_t start = 0; start < size_; start += kStretch) {
      const int64_t end = std::min(size_, start + kStretch);
      float lanes[kLanes] = {};
      int64_t i = start;
      for (; i + kLanes <= end; i += kLanes) {
        for (int64_t l = 0; l < kLanes; ++l) lanes[l] += in[i + l];
      }
      // Runs only in the last stretch, as 512 is a multiple of 8. A plane of 1003 elements has a
      // second stretch of 491: 61 rounds of eight, then 3 values into lane 0.
      for (; i < end; ++i) lanes[0] += in[i];
      for (const float lane : lanes) total += lane;
    }
    return total;
  }

  int64_t planes_;
  int64_t size_;
};

template <bool kMaximum>
std::unique_ptr<Step> PrepareGlobalPool(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  if (x.type != DataType::FLOAT) context.Refuse("only float pooling is supported");
  if (x.shape.size() < 2) context.Refuse("global pooling needs axes (N, C, ...)");
  Shape out = x.shape;
  // Keeps N and C and sets every later axis to 1. An input of rank 2 has none, so each plane is a
  // single element and passes through as its own mean or maximum.
  std::fill(out.begin() + 2, out.end(), 1);
  context.SetOutput(0, DataType::FLOAT, out);
  const int64_t planes = x.shape[0] * x.shape[1];
  context.AddWork(
      ElementWork(context.OpType(), x.shape[0] * x.shape[1] > 0 ? ElementCount(x.shape) : 0));
  // The test on `planes` avoids dividing by zero when N or C is 0; the step then has no planes to
  // visit.
  return std::make_unique<GlobalPoolStep<kMaximum>>(
      planes, planes > 0 ? ElementCount(x.shape) / planes : 0);
}

}  // namespace

std::unique_ptr<Step> PrepareMaxPool(PrepareContext& context) {
  const int64_t storageOrder = context.Int("storage_order", 0);
  if (storageOrder != 0 && storageOrder != 1) {
    context.Refuse("storage_order " + std::to_string(storageOrder) + " is not supported");
  }
  // Integers from opset 12: one byte of either kind.
  const TypeSet types = context.Opset() >= 12
                            ? kFloatType | TypeBit(DataType::INT8) | TypeBit(DataType::UINT8)
                            : kFloatType;
  Pooling pooling = PreparePooling(context, true, types);
  if (context.OutputCount() > 1) {
    // The indices have the shape of the values, one for each output. This reads pooling.window, so
    // it must come before the lambda below moves `pooling` away.
    context.SetOutput(
        1, DataType::INT64,
        WindowOutputShape(pooling.window, context.Input(0).shape[0], context.Input(0).shape[1]));
  }
  const bool columnMajor = storageOrder == 1;
  std::unique_ptr<Step> step;
  // Picks the step's element type from the input's. The set must cover every type that
  // PreparePooling lets through, since `step` is assigned only inside the lambda; one-byte inputs
  // below opset 12 were refused earlier.
  VisitType<kFloatType | TypeBit(DataType::INT8) | TypeBit(DataType::UINT8)>(
      context.Input(0).type, [&]<class T>(T*) {
        step = std::make_unique<MaxPoolStep<T>>(std::move(pooling), columnMajor);
      });
  return step;
}

// Dilations came to AveragePool at opset 19.
std::unique_ptr<Step> PrepareAveragePool(PrepareContext& context) {
  // Only float is accepted because AveragePoolStep reads and writes its tensors as float.
  Pooling pooling = PreparePooling(context, context.Opset() >= 19, kFloatType);
  return std::make_unique<AveragePoolStep>(std::move(pooling),
                                           context.Int("count_include_pad", 0) != 0);
}

std::unique_ptr<Step> PrepareGlobalAveragePool(PrepareContext& context) {
  return PrepareGlobalPool<false>(context);
}

std::unique_ptr<Step> PrepareGlobalMaxPool(PrepareContext& context) {
  return PrepareGlobalPool<true>(context);
}

}  // namespace ns_qim::runtime
