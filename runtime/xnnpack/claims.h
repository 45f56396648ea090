// The claims of each family of XNNPACK steps, gathered into one table by operators.cpp.
#pragma once

#include <memory>
#include <optional>

#include "runtime/operator.h"
#include "runtime/xnnpack/window.h"

namespace ns_qim::runtime::xnnpack {

// convolution.cpp
std::unique_ptr<Step> ClaimConv(PrepareContext& context);
// pointwise_product.cpp: a 1 x 1 Conv of unit stride without padding, or null.
std::unique_ptr<Step> ClaimPointwiseProduct(PrepareContext& context);
// planar_convolution.cpp: a dense Conv over a few input channels, read as planes, or null.
std::unique_ptr<Step> ClaimPlanarConvolution(PrepareContext& context);
// depthwise.cpp: a Conv with one filter a channel and a 3 x 3 or 5 x 5 kernel, or null.
std::unique_ptr<Step> ClaimDepthwise(PrepareContext& context);
std::unique_ptr<Step> ClaimConvTranspose(PrepareContext& context);
// tiled_deconvolution.cpp: a ConvTranspose whose kernel equals its stride, or null.
std::unique_ptr<Step> ClaimTiledDeconvolution(PrepareContext& context);

// pooling.cpp
std::unique_ptr<Step> ClaimMaxPool(PrepareContext& context);
std::unique_ptr<Step> ClaimAveragePool(PrepareContext& context);
std::unique_ptr<Step> ClaimGlobalAveragePool(PrepareContext& context);
std::unique_ptr<Step> ClaimGlobalMaxPool(PrepareContext& context);
// tiled_average.cpp: an AveragePool whose windows tile the planes, or null.
std::unique_ptr<Step> ClaimTiledAverage(PrepareContext& context, const PlaneWindow& window);

// matrix.cpp
std::unique_ptr<Step> ClaimGemm(PrepareContext& context);
std::unique_ptr<Step> ClaimMatMul(PrepareContext& context);

// binary.cpp: by the node's operator.
std::unique_ptr<Step> ClaimBinary(PrepareContext& context);

// unary.cpp: by the node's operator.
std::unique_ptr<Step> ClaimUnary(PrepareContext& context);
// The range that a Relu or Clip node bounds its input to, where it is known at load; nothing for
// any other node. A step that absorbs such a node clamps its results to it.
struct Bounds {
  float low, high;
};
std::optional<Bounds> ClampBounds(const PrepareContext& context);
std::unique_ptr<Step> ClaimSoftmax(PrepareContext& context);

// resampling.cpp
std::unique_ptr<Step> ClaimResize(PrepareContext& context);
// doubling_resize.cpp: a bilinear resize with half-pixel centres from `input` to twice its height
// and width, or null.
std::unique_ptr<Step> ClaimDoublingResize(PrepareContext& context, const Shape& input,
                                          const Shape& output);
std::unique_ptr<Step> ClaimDepthToSpace(PrepareContext& context);

}  // namespace ns_qim::runtime::xnnpack
