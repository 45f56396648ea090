// LpPool and GlobalLpPool: the p-norm of each window, (sum of |x|^p)^(1/p), on planes of one to
// three axes. Padding adds nothing to the sum. Ceil mode and dilations came at opset 18.
#include <cmath>
#include <string>

#include "runtime/operators/heavy.h"
#include "runtime/operators/heavy_window.h"
#include "runtime/work_prices.h"

namespace ns_qim::runtime {
namespace {

// The taps of one output position along an axis that fall inside the input.
struct Taps {
  // Both vectors are indexed by output position, and `first` holds input indices with the padding
  // already taken off.
  std::vector<int64_t> first;
  std::vector<int64_t> count;
};

Taps TapsOf(const WindowAxis& axis) {
  Taps taps;
  for (int64_t o = 0; o < axis.output; ++o) {
    const int64_t start = o * axis.stride - axis.padBegin;
    // The range is in tap numbers, not input indices, so the lines below scale `lo` by the
    // dilation. With kernel 3, stride 1, dilation 1 and one pad, output 0 starts at -1; taps 1 and
    // 2 are inside, which gives first 0 and count 2.
    const IndexRange inside = InsideRange(axis.kernel, axis.dilation, start, axis.input);
    taps.first.push_back(start + inside.lo * axis.dilation);
    // A window that lies wholly in padding gets count 0, so Run skips its loops and writes the
    // root of an empty sum, which is 0.
    taps.count.push_back(std::max<int64_t>(0, inside.hi - inside.lo));
  }
  return taps;
}

// Summed in double; p = 1 and 2 avoid pow.
double Power(double v, double p) {
  // The sign has to go before pow, or an odd p would let negative inputs cancel positive ones.
  const double magnitude = std::fabs(v);
  if (p == 1) return magnitude;
  if (p == 2) return v * v;
  return std::pow(magnitude, p);
}

// Undoes Power once the whole window is summed, so both must be given the same p. For p = 3 and
// taps 1 and -2 the sum is 1 + 8 = 9, and the result is about 2.08.
double Root(double sum, double p) {
  if (p == 1) return sum;
  if (p == 2) return std::sqrt(sum);
  return std::pow(sum, 1 / p);
}

class LpPoolStep final : public Step {
 public:
  LpPoolStep(const WindowGeometry& window, int64_t planes, double p)
      : window_(window), planes_(planes), p_(p) {
    // The tables keep the order of window.axes, because Run unpacks both arrays as z, y, x.
    for (int a = 0; a < kWindowAxes; ++a) taps_[a] = TapsOf(window.axes[a]);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const auto& [az, ay, ax] = window_.axes;
    const auto& [tz, ty, tx] = taps_;
    const int64_t inPlane = window_.InputPlane();
    const float* x = inputs[0].Data<const float>();
    float* y = outputs[0].Data<float>();
    for (int64_t plane = 0; plane < planes_; ++plane) {
      const float* in = x + plane * inPlane;
      for (int64_t oz = 0; oz < az.output; ++oz) {
        for (int64_t oy = 0; oy < ay.output; ++oy) {
          for (int64_t ox = 0; ox < ax.output; ++ox) {
            // Starts afresh for each output, and narrows to float only after the root is taken.
            double sum = 0;
            for (int64_t kz = 0; kz < tz.count[oz]; ++kz) {
              const int64_t iz = tz.first[oz] + kz * az.dilation;
              for (int64_t ky = 0; ky < ty.count[oy]; ++ky) {
                const int64_t iy = ty.first[oy] + ky * ay.dilation;
                // The first tap along x is already in the pointer, so the inner loop adds only
                // multiples of the dilation.
                const float* row = in + (iz * ay.input + iy) * ax.input + tx.first[ox];
                for (int64_t kx = 0; kx < tx.count[ox]; ++kx)
                  sum += Power(row[kx * ax.dilation], p_);
              }
            }
            *y++ = static_cast<float>(Root(sum, p_));
          }
        }
      }
    }
  }

 private:
  WindowGeometry window_;
  int64_t planes_;
  double p_;
  std::array<Taps, kWindowAxes> taps_;
};

// An integer from opset 2; LpPool 1 had a float, which the runtime's opsets never read.
double ReadP(const PrepareContext& context) {
  const int64_t p = context.Int("p", 2);
  // This bound also keeps the exponent 1 / p in Root finite.
  if (p < 1) PrepareContext::Refuse("p " + std::to_string(p) + " is not supported");
  return static_cast<double>(p);
}

// Follows the shortcuts in Power and Root: p is a whole number of at least 1, so p <= 2 means
// exactly the two cases without pow.
int64_t WindowUnits(double p) { return p <= 2 ? kLpWindowUnits : kLpPowerWindowUnits; }

const ValueInfo& PooledInput(const PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  if (x.type != DataType::FLOAT) PrepareContext::Refuse("only float pooling is supported");
  return x;
}

std::unique_ptr<Step> PrepareLpPool(PrepareContext& context) {
  const ValueInfo& x = PooledInput(context);
  const double p = ReadP(context);
  const bool recent = context.Opset() >= 18;
  // Below opset 18 the mere presence of the attribute is refused, even when its value is 0.
  if (!recent && context.FindAttribute("ceil_mode")) {
    context.Refuse("ceil_mode needs opset 18");
  }
  WindowGeometry window = ReadWindow(context, x.shape, {}, recent);
  // Output sizes must be settled before the output shape, the work estimate and the step's tap
  // tables are derived from them.
  SizeForwardWindow(window, context.Int("ceil_mode", 0) != 0);
  context.SetOutput(0, DataType::FLOAT, WindowOutputShape(window, x.shape[0], x.shape[1]));
  const int64_t planes = x.shape[0] * x.shape[1];
  const auto& [az, ay, ax] = window.axes;
  // Counts the full kernel at every output position, so taps that fall in padding are priced too.
  context.AddWork(
      Priced(WorkProduct({planes, window.OutputPlane(), az.kernel, ay.kernel, ax.kernel}),
             WindowUnits(p)));
  return std::make_unique<LpPoolStep>(window, planes, p);
}

// The window of the whole plane, with no padding and one output.
std::unique_ptr<Step> PrepareGlobalLpPool(PrepareContext& context) {
  const ValueInfo& x = PooledInput(context);
  const double p = ReadP(context);
  if (x.shape.size() < 3 || x.shape.size() > 2 + kWindowAxes) {
    context.Refuse("an input of rank " + std::to_string(x.shape.size()) +
                   " is not supported; the window spans one to three axes");
  }
  WindowGeometry window;
  window.spatial = static_cast<int>(x.shape.size()) - 2;
  for (int i = 0; i < window.spatial; ++i) {
    WindowAxis& axis = window.Node(i);
    // A kernel as long as the input makes the single window cover the axis. An input of shape (1,
    // 3, 4, 5) gets kernels 4 and 5 and gives three outputs, one per plane.
    axis.input = axis.kernel = x.shape[2 + static_cast<size_t>(i)];
    axis.output = 1;
  }
  context.SetOutput(0, DataType::FLOAT, WindowOutputShape(window, x.shape[0], x.shape[1]));
  // Each input element is a tap of exactly one window, so the element count is the number of Power
  // calls.
  context.AddWork(Priced(ElementCount(x.shape), WindowUnits(p)));
  return std::make_unique<LpPoolStep>(window, x.shape[0] * x.shape[1], p);
}

constexpr OperatorEntry kOperators[] = {
    {"LpPool", PrepareLpPool, 2},
    {"GlobalLpPool", PrepareGlobalLpPool, 2},
};

}  // namespace

// The span points at a constant array of static lifetime, so callers may keep it.
std::span<const OperatorEntry> LpPoolingOperators() { return kOperators; }

}  // namespace ns_qim::runtime
