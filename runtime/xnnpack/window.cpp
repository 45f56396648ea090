#include "runtime/xnnpack/window.h"

#include <string>
#include <vector>

#include "runtime/operators/heavy_window.h"

namespace ns_qim::runtime::xnnpack {

std::optional<PlaneWindow> ReadPlaneWindow(const PrepareContext& context,
                                           std::span<const int64_t> input,
                                           std::span<const int64_t> kernel, bool transposed) {
  const size_t rank = input.size();
  if (rank < 1 || rank > 2) return std::nullopt;
  const std::string autoPad = context.String("auto_pad", "NOTSET");
  if (transposed && (autoPad == "SAME_UPPER" || autoPad == "SAME_LOWER")) return std::nullopt;

  // The batch and channels do not matter to the window's geometry.
  std::vector<int64_t> shape = {1, 1};
  shape.insert(shape.end(), input.begin(), input.end());
  const runtime::WindowGeometry geometry = ReadClaimedWindow(context, shape, kernel, transposed);
  PlaneWindow window;
  const size_t first = 2 - rank;  // A single axis is the width.
  for (size_t i = 0; i < rank; ++i) {
    const runtime::WindowAxis& from = geometry.Node(static_cast<int>(i));
    // Transposed pads may come out negative, which XNNPACK does not take.
    if (from.padBegin < 0 || from.padEnd < 0) return std::nullopt;
    window[first + i] = {.input = from.input,
                         .kernel = from.kernel,
                         .stride = from.stride,
                         .dilation = from.dilation,
                         .padBegin = from.padBegin,
                         .padEnd = from.padEnd};
  }
  return window;
}

std::optional<PlaneWindow> ReadFilterWindow(const PrepareContext& context,
                                            std::span<const int64_t> input,
                                            std::span<const int64_t> filter, bool transposed) {
  std::optional<PlaneWindow> window =
      ReadPlaneWindow(context, input.subspan(2), filter.subspan(2), transposed);
  if (!window || (*window)[0].kernel != filter[2] || (*window)[1].kernel != filter[3]) {
    return std::nullopt;
  }
  return window;
}

}  // namespace ns_qim::runtime::xnnpack
