#include "runtime/xnnpack/window.h"

#include <algorithm>
#include <string>
#include <vector>

namespace ns_qim::runtime::xnnpack {
namespace {

constexpr int64_t kLargest = int64_t{1} << 30;

// Each value of a list of the window's rank, or the default where the node has none.
std::optional<std::vector<int64_t>> PerAxis(const PrepareContext& context, std::string_view name,
                                            size_t rank, int64_t fallback) {
  std::vector<int64_t> values = context.Ints(name, std::vector<int64_t>(rank, fallback));
  if (values.size() != rank) return std::nullopt;
  return values;
}

bool InRange(int64_t value, int64_t least) { return value >= least && value <= kLargest; }

}  // namespace

std::optional<Window> ReadWindow(const PrepareContext& context, std::span<const int64_t> input,
                                 std::span<const int64_t> kernel, bool transposed) {
  const size_t rank = input.size();
  if (rank < 1 || rank > 2) return std::nullopt;
  const auto kernels = PerAxis(context, "kernel_shape", rank, 0);
  const auto strides = PerAxis(context, "strides", rank, 1);
  const auto dilations = PerAxis(context, "dilations", rank, 1);
  const auto pads = PerAxis(context, "pads", 2 * rank, 0);
  if (!kernels || !strides || !dilations || !pads) return std::nullopt;

  const std::string autoPad = context.String("auto_pad", "NOTSET");
  const bool same = autoPad == "SAME_UPPER" || autoPad == "SAME_LOWER";
  if (autoPad != "NOTSET" && autoPad != "VALID" && !same) return std::nullopt;
  if (same && transposed) return std::nullopt;

  Window window;
  const size_t first = 2 - rank;  // A single axis is the width.
  for (size_t i = 0; i < rank; ++i) {
    WindowAxis& axis = window[first + i];
    axis.input = input[i];
    axis.kernel = (*kernels)[i] ? (*kernels)[i] : (kernel.size() == rank ? kernel[i] : 0);
    axis.stride = (*strides)[i];
    axis.dilation = (*dilations)[i];
    if (autoPad == "NOTSET") {
      axis.padBegin = (*pads)[i];
      axis.padEnd = (*pads)[rank + i];
    }
    if (!InRange(axis.input, 1) || !InRange(axis.kernel, 1) || !InRange(axis.stride, 1) ||
        !InRange(axis.dilation, 1) || !InRange(axis.padBegin, 0) || !InRange(axis.padEnd, 0)) {
      return std::nullopt;
    }
    if (same) {
      const int64_t output = (axis.input + axis.stride - 1) / axis.stride;
      const int64_t total =
          std::max<int64_t>(0, (output - 1) * axis.stride + axis.Span() - axis.input);
      axis.padBegin = autoPad == "SAME_UPPER" ? total / 2 : total - total / 2;
      axis.padEnd = total - axis.padBegin;
    }
    if (!transposed && axis.input + axis.padBegin + axis.padEnd < axis.Span()) return std::nullopt;
  }
  return window;
}

}  // namespace ns_qim::runtime::xnnpack
