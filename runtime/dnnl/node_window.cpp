#include "runtime/dnnl/node_window.h"

#include <algorithm>

namespace ns_qim::runtime {
namespace {

// Keeps the arithmetic on a window's extent far from overflowing; the library's own limits are
// far lower.
constexpr int64_t kMaxListValue = int64_t{1} << 20;

Dims ListOf(const PrepareContext& context, std::string_view name, size_t length, int64_t fallback) {
  const std::vector<int64_t> list = context.Ints(name, std::vector<int64_t>(length, fallback));
  if (list.size() != length) {
    PrepareContext::Refuse("'" + std::string(name) + "' has the wrong length");
  }
  return {list.begin(), list.end()};
}

}  // namespace

Window NodeWindow(const PrepareContext& context, const Shape& input, const Dims& kernel) {
  const size_t rank = kernel.size();
  if (input.size() != rank + 2) PrepareContext::Refuse("the kernel does not fit the input");
  const Dims pads = ListOf(context, "pads", 2 * rank, 0);
  Window window{.kernel = kernel,
                .strides = ListOf(context, "strides", rank, 1),
                .dilations = ListOf(context, "dilations", rank, 1),
                .padsBegin = Dims(pads.begin(), pads.begin() + static_cast<ptrdiff_t>(rank)),
                .padsEnd = Dims(pads.begin() + static_cast<ptrdiff_t>(rank), pads.end())};

  const std::string autoPad = context.String("auto_pad", "NOTSET");
  if (autoPad == "NOTSET") return window;
  if (autoPad == "VALID") {
    std::fill(window.padsBegin.begin(), window.padsBegin.end(), 0);
    std::fill(window.padsEnd.begin(), window.padsEnd.end(), 0);
    return window;
  }
  if (autoPad != "SAME_UPPER" && autoPad != "SAME_LOWER") {
    PrepareContext::Refuse("auto_pad '" + autoPad + "' is not supported");
  }
  // The output keeps ceil(input / stride) places; the odd pad goes to the end for SAME_UPPER.
  for (size_t axis = 0; axis < rank; ++axis) {
    const int64_t stride = window.strides[axis];
    if (std::min({stride, window.dilations[axis], kernel[axis]}) < 1 ||
        std::max({stride, window.dilations[axis], kernel[axis]}) > kMaxListValue) {
      PrepareContext::Refuse("a value of the window is out of range");
    }
    const int64_t places = (input[2 + axis] + stride - 1) / stride;
    const int64_t total =
        std::max<int64_t>(0, (places - 1) * stride + window.Extent(axis) - input[2 + axis]);
    const int64_t smaller = total / 2;
    window.padsBegin[axis] = autoPad == "SAME_UPPER" ? smaller : total - smaller;
    window.padsEnd[axis] = total - window.padsBegin[axis];
  }
  return window;
}

Format ChannelsLastFormat(size_t rank) {
  switch (rank) {
    case 3:
      return Format::nwc;
    case 4:
      return Format::nhwc;
    case 5:
      return Format::ndhwc;
    default:
      PrepareContext::Refuse("channels last needs a rank of 3 to 5");
  }
}

const float* ConstantFloats(const PrepareContext& context, size_t index) {
  const Tensor& values = context.ConstantInput(index);
  if (values.type != DataType::FLOAT) {
    PrepareContext::Refuse("input " + std::to_string(index) + " is not FLOAT");
  }
  return values.Data<float>();
}

}  // namespace ns_qim::runtime
