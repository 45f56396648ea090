/*
 * Turns the attributes of a convolution, transposed convolution or pooling node into a
 * WindowGeometry, passing whatever it cannot handle to PrepareContext::Refuse. ReadWindow fills in
 * the input, kernel, stride, dilation and explicit pads of each axis; SizeForwardWindow or
 * SizeTransposedWindow must then run on the same object to set the outputs and, where auto_pad or
 * output_shape asks, to replace the pads. ReadClaimedWindow does both steps in one call.
 * WindowOutputShape reads the sized result, while InsideRange and WorkProduct are arithmetic that
 * needs no geometry.
 */
#include "runtime/operators/heavy_window.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace ns_qim::runtime {
namespace {

// Attribute values beyond this are refused, which keeps every product of two in range.
constexpr int64_t kLargestWindowValue = int64_t{1} << 30;

std::string Quoted(std::string_view name) {
  std::string text = "'";
  text.append(name).append("'");
  return text;
}

// An absent attribute reads as `count` copies of `fallback`, so it passes the length check. Both
// bounds are inclusive: a value equal to `least` or to kLargestWindowValue is accepted.
std::vector<int64_t> ReadList(const PrepareContext& context, std::string_view name, size_t count,
                              int64_t fallback, int64_t least) {
  std::vector<int64_t> values = context.Ints(name, std::vector<int64_t>(count, fallback));
  if (values.size() != count) {
    PrepareContext::Refuse(Quoted(name) + " has " + std::to_string(values.size()) + " values for " +
                           std::to_string(count));
  }
  for (const int64_t value : values) {
    if (value < least || value > kLargestWindowValue) {
      PrepareContext::Refuse(Quoted(name) + " holds " + std::to_string(value));
    }
  }
  return values;
}

// The match is exact, including case. Refuse must not come back to this function, since no value
// is returned after it.
AutoPad ReadAutoPad(const PrepareContext& context) {
  const std::string text = context.String("auto_pad", "NOTSET");
  if (text == "NOTSET") return AutoPad::NOTSET;
  if (text == "SAME_UPPER") return AutoPad::SAME_UPPER;
  if (text == "SAME_LOWER") return AutoPad::SAME_LOWER;
  if (text == "VALID") return AutoPad::VALID;
  PrepareContext::Refuse("auto_pad '" + text + "' is not supported");
}

// Rounds toward minus infinity, where C++'s division rounds toward zero.
int64_t FloorHalf(int64_t value) { return value >= 0 ? value / 2 : -((1 - value) / 2); }

}  // namespace

void CheckWindowOperands(PrepareContext& context, const std::string& what) {
  const ValueInfo& x = context.Input(0);
  const ValueInfo& w = context.Input(1);
  if (x.type != DataType::FLOAT || w.type != DataType::FLOAT) {
    context.Refuse("only float " + what + "s are supported");
  }
  if (x.shape.size() < 3) {
    context.Refuse("an input of rank " + std::to_string(x.shape.size()) + " is not supported; " +
                   what + " needs axes (N, C, ...)");
  }
  // With the input's rank already known to be at least three, equal ranks give the weights at
  // least one spatial axis too.
  if (w.shape.size() != x.shape.size()) {
    context.Refuse("the weights' rank differs from the input's");
  }
}

WindowGeometry ReadWindow(const PrepareContext& context, std::span<const int64_t> inputShape,
                          std::span<const int64_t> kernel, bool allowDilations) {
  // The upper bound also protects Node(), whose index kWindowAxes - spatial + i would turn
  // negative with more than three spatial axes.
  if (inputShape.size() < 3 || inputShape.size() > 2 + kWindowAxes) {
    context.Refuse("an input of rank " + std::to_string(inputShape.size()) +
                   " is not supported; the window slides over one to three axes");
  }
  WindowGeometry window;
  // Must be set before the first call to Node(), which counts from it. For a 1-D node, Node(0) is
  // axes[2], and axes[0] and axes[1] keep their default extents of one.
  window.spatial = static_cast<int>(inputShape.size()) - 2;
  const auto spatial = static_cast<size_t>(window.spatial);
  window.autoPad = ReadAutoPad(context);

  std::vector<int64_t> kernelShape(kernel.begin(), kernel.end());
  if (kernel.empty() && !context.FindAttribute("kernel_shape"))
    context.Refuse("kernel_shape is missing");
  if (context.FindAttribute("kernel_shape")) {
    kernelShape = ReadList(context, "kernel_shape", spatial, 0, 1);
    if (!kernel.empty() && !std::equal(kernel.begin(), kernel.end(), kernelShape.begin())) {
      context.Refuse("kernel_shape disagrees with the weights");
    }
  } else if (kernel.size() != spatial) {
    context.Refuse("the weights have " + std::to_string(kernel.size()) + " spatial axes for " +
                   std::to_string(spatial));
  }
  // The mere presence of the attribute is refused here, even if it holds only ones.
  if (!allowDilations && context.FindAttribute("dilations")) {
    context.Refuse("dilations are not supported for this operator");
  }
  const std::vector<int64_t> strides = ReadList(context, "strides", spatial, 1, 1);
  const std::vector<int64_t> dilations = ReadList(context, "dilations", spatial, 1, 1);
  // All the begins come before all the ends: with two axes, pads of 1, 2, 3, 4 give axis 0 the
  // pair 1 and 3, and axis 1 the pair 2 and 4.
  const std::vector<int64_t> pads = ReadList(context, "pads", 2 * spatial, 0, 0);
  for (size_t i = 0; i < spatial; ++i) {
    WindowAxis& axis = window.Node(static_cast<int>(i));
    axis.input = inputShape[2 + i];
    axis.kernel = kernelShape[i];
    // A kernel taken from the weights has not passed through ReadList, so its range is checked
    // here.
    if (axis.kernel < 1 || axis.kernel > kLargestWindowValue) {
      context.Refuse("a kernel of extent " + std::to_string(axis.kernel) + " is not supported");
    }
    axis.stride = strides[i];
    axis.dilation = dilations[i];
    axis.padBegin = pads[i];
    axis.padEnd = pads[spatial + i];
  }
  return window;
}

void SizeForwardWindow(WindowGeometry& window, bool ceilMode) {
  for (int i = 0; i < window.spatial; ++i) {
    WindowAxis& axis = window.Node(i);
    const int64_t extent = axis.Extent();
    switch (window.autoPad) {
      case AutoPad::SAME_UPPER:
      case AutoPad::SAME_LOWER: {
        // The output is input / stride rounded up, and any explicit pads are overwritten. Input 6,
        // stride 2 and extent 3 give output 3 and a total padding of 2 * 2 + 3 - 6 = 1, which goes
        // to the end for SAME_UPPER and to the beginning for SAME_LOWER. The total is held at zero
        // where the stride steps past more input than the window covers.
        axis.output = (axis.input + axis.stride - 1) / axis.stride;
        const int64_t total =
            std::max<int64_t>(0, (axis.output - 1) * axis.stride + extent - axis.input);
        axis.padBegin = window.autoPad == AutoPad::SAME_UPPER ? total / 2 : total - total / 2;
        axis.padEnd = total - axis.padBegin;
        break;
      }
      case AutoPad::VALID:
        axis.padBegin = axis.padEnd = 0;
        [[fallthrough]];
      case AutoPad::NOTSET: {
        const int64_t span = axis.input + axis.padBegin + axis.padEnd - extent;
        // Has to come before the division, which rounds toward zero: a span of -1 with stride 2
        // would give 0 + 1 = 1 output and pass the check for an empty one.
        if (span < 0) {
          PrepareContext::Refuse("a window of extent " + std::to_string(extent) +
                                 " is wider than the padded input of " +
                                 std::to_string(axis.input + axis.padBegin + axis.padEnd));
        }
        const bool ceil = ceilMode && window.autoPad == AutoPad::NOTSET;
        // Input 4 without pads, extent 2 and stride 2 has span 2 and output 2. An end pad of 1
        // makes the span 3, which rounds up to output 3; the third window would start at 4, past
        // the input, so it is dropped again.
        axis.output = (ceil ? span + axis.stride - 1 : span) / axis.stride + 1;
        if (ceil && (axis.output - 1) * axis.stride >= axis.input + axis.padBegin) --axis.output;
        break;
      }
    }
    if (axis.output < 1) PrepareContext::Refuse("the window leaves an empty output");
  }
}

void SizeTransposedWindow(const PrepareContext& context, WindowGeometry& window) {
  const auto spatial = static_cast<size_t>(window.spatial);
  const std::vector<int64_t> outputPadding = ReadList(context, "output_padding", spatial, 0, 0);
  std::vector<int64_t> outputShape = context.Ints("output_shape");
  // The list may also carry batch and channels in front of the spatial extents; only the latter
  // are used. An empty list means that no shape was asked for.
  if (outputShape.size() == spatial + 2)
    outputShape.erase(outputShape.begin(), outputShape.begin() + 2);
  if (!outputShape.empty() && outputShape.size() != spatial) {
    context.Refuse("output_shape has " + std::to_string(outputShape.size()) + " values for " +
                   std::to_string(spatial) + " axes");
  }
  for (const int64_t extent : outputShape) {
    if (extent < 1 || extent > kLargestWindowValue) {
      context.Refuse("output_shape holds " + std::to_string(extent));
    }
  }
  for (size_t i = 0; i < spatial; ++i) {
    WindowAxis& axis = window.Node(static_cast<int>(i));
    // The extent before any cropping: input 3, stride 2, extent 3 and output padding 1 give 2 * 2
    // + 1 + 3 = 8.
    const int64_t full = axis.stride * (axis.input - 1) + outputPadding[i] + axis.Extent();
    const bool fromShape = !outputShape.empty();
    // A given output_shape takes precedence over the pads attribute, which is then recomputed;
    // without SAME_UPPER the split is that of SAME_LOWER.
    if (fromShape || window.autoPad == AutoPad::SAME_UPPER ||
        window.autoPad == AutoPad::SAME_LOWER) {
      axis.output = fromShape ? outputShape[i] : axis.input * axis.stride;
      // An odd padding leaves its extra row at the end for SAME_UPPER, else at the beginning.
      // The total is negative where the output reaches beyond the kernels; its half then rounds
      // down, so that the extra row is added at the other end from the one an odd crop takes.
      const int64_t total = full - axis.output;
      // With full 8 and a requested output of 11 the total is -3 and its half -2: SAME_UPPER gets
      // pads -2 and -1, the others -1 and -2. With a total of 3, SAME_UPPER gets 1 and 2.
      const int64_t half = FloorHalf(total);
      axis.padBegin = window.autoPad == AutoPad::SAME_UPPER ? half : total - half;
      axis.padEnd = total - axis.padBegin;
    } else {
      if (window.autoPad == AutoPad::VALID) axis.padBegin = axis.padEnd = 0;
      axis.output = full - axis.padBegin - axis.padEnd;
    }
    if (axis.output < 1) PrepareContext::Refuse("the pads leave an empty output");
  }
}

WindowGeometry ReadClaimedWindow(const PrepareContext& context, std::span<const int64_t> inputShape,
                                 std::span<const int64_t> kernel, bool transposed) {
  WindowGeometry window = ReadWindow(context, inputShape, kernel, true);
  if (transposed) {
    SizeTransposedWindow(context, window);
  } else {
    SizeForwardWindow(window, false);
  }
  return window;
}

// Both bounds are quotients rounded up, which needs a positive stride. Count 8, stride 2, offset
// -3 and limit 6 give lo = 2 (position 1) and hi = 5, as index 4 lands on 5 and index 5 on 7.
IndexRange InsideRange(int64_t count, int64_t stride, int64_t offset, int64_t limit) {
  const int64_t lo = offset >= 0 ? 0 : (-offset + stride - 1) / stride;
  const int64_t room = limit - offset;
  const int64_t hi = room <= 0 ? 0 : std::min(count, (room + stride - 1) / stride);
  // Where nothing falls inside, lo is pulled down to hi, so hi - lo is zero and not negative.
  return {std::min(lo, hi), hi};
}

// Call it after sizing, as outputs are one until then. The widening axes are left out, so a 1-D
// node gets rank 3.
Shape WindowOutputShape(const WindowGeometry& window, int64_t batch, int64_t channels) {
  Shape shape = {batch, channels};
  for (int i = 0; i < window.spatial; ++i) shape.push_back(window.Node(i).output);
  return shape;
}

int64_t WorkProduct(std::initializer_list<int64_t> factors) {
  int64_t product = 1;
  for (const int64_t factor : factors) {
    // A negative factor counts as zero. On overflow the wrapped product is discarded and the
    // largest value returned at once, without looking at later factors.
    if (__builtin_mul_overflow(product, std::max<int64_t>(factor, 0), &product)) {
      return std::numeric_limits<int64_t>::max();
    }
  }
  return product;
}

}  // namespace ns_qim::runtime
