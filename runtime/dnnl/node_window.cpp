/*
 * Translates a node's window, tensor rank and constant inputs into what the library's descriptors
 * and steps take, refusing ranks and element types that do not fit.
 */
#include "runtime/dnnl/node_window.h"

#include "runtime/operators/heavy_window.h"

namespace ns_qim::runtime {

DnnlWindow NodeWindow(const PrepareContext& context, const Shape& input, const Dims& kernel,
                      bool transposed) {
  const WindowGeometry geometry = ReadClaimedWindow(context, input, kernel, transposed);
  DnnlWindow window;
  // Entry i of all five lists describes the same spatial axis, so they must grow together.
  for (int i = 0; i < geometry.spatial; ++i) {
    const WindowAxis& axis = geometry.Node(i);
    window.kernel.push_back(axis.kernel);
    window.strides.push_back(axis.stride);
    window.dilations.push_back(axis.dilation);
    window.padsBegin.push_back(axis.padBegin);
    window.padsEnd.push_back(axis.padEnd);
  }
  return window;
}

Format ChannelsLastFormat(size_t rank) {
  // The rank counts N and C too: 4 means two spatial axes, hence nhwc.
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
  // Checked before Data<float>(), which would otherwise be asked for floats from a tensor of
  // another type.
  if (values.type != DataType::FLOAT) {
    PrepareContext::Refuse("input " + std::to_string(index) + " is not FLOAT");
  }
  return values.Data<float>();
}

}  // namespace ns_qim::runtime
