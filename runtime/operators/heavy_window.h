// The sliding window of convolutions and pooling: its attributes, checked once, and the rules
// that size the output.
//
// One to three spatial axes are widened to three by axes of extent one in front, so that a single
// loop serves 1-D, 2-D and 3-D nodes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "runtime/operator.h"

namespace ns_qim::runtime {

inline constexpr int kWindowAxes = 3;

struct WindowAxis {
  int64_t input = 1;
  int64_t output = 1;
  int64_t kernel = 1;
  int64_t stride = 1;
  int64_t dilation = 1;
  int64_t padBegin = 0;  // Negative only in a transposed convolution, where it widens the output.
  int64_t padEnd = 0;

  int64_t Extent() const { return (kernel - 1) * dilation + 1; }
};

enum class AutoPad { NOTSET, SAME_UPPER, SAME_LOWER, VALID };

struct WindowGeometry {
  int spatial = 0;  // Spatial axes of the node; the last `spatial` of `axes` are its own.
  AutoPad autoPad = AutoPad::NOTSET;
  std::array<WindowAxis, kWindowAxes> axes;

  int64_t InputPlane() const { return axes[0].input * axes[1].input * axes[2].input; }
  int64_t OutputPlane() const { return axes[0].output * axes[1].output * axes[2].output; }
  int64_t KernelVolume() const { return axes[0].kernel * axes[1].kernel * axes[2].kernel; }
  // The node's own axes, for shapes: `Node(i)` is spatial axis i of the node.
  const WindowAxis& Node(int i) const { return axes[kWindowAxes - spatial + i]; }
  WindowAxis& Node(int i) { return axes[kWindowAxes - spatial + i]; }
};

// The window of a convolution or a transposed one, with its grouping: `channels` in and `filters`
// out, both split into `groups` equal groups.
struct GroupedWindow {
  WindowGeometry window;
  int64_t batch = 0;
  int64_t channels = 0;
  int64_t filters = 0;
  int64_t groups = 1;
  int64_t GroupChannels() const { return channels / groups; }
  int64_t GroupFilters() const { return filters / groups; }
};

// The checks that a convolution and a transposed one make of their input and weights before any
// extent is read: both of floats, the input with batch, channels and at least one spatial axis, and
// the weights of the input's rank. `what` names the operator in the reasons.
void CheckWindowOperands(PrepareContext& context, const std::string& what);

// Reads kernel_shape, strides, dilations, pads and auto_pad for an input of shape (N, C, spatial).
// `kernel` comes from the weights of a convolution, and kernel_shape must then agree with it;
// pooling passes none and needs kernel_shape. Outputs are left for the caller's rule.
WindowGeometry ReadWindow(const PrepareContext& context, std::span<const int64_t> inputShape,
                          std::span<const int64_t> kernel, bool allowDilations);

// Sizes the output of a convolution or pooling, and the pads of auto_pad. With `ceilMode`, a
// window that would start in the end padding is dropped.
void SizeForwardWindow(WindowGeometry& window, bool ceilMode);

// Sizes the output of a transposed convolution from output_padding, output_shape and the pads or
// auto_pad. Pads come out negative where output_shape asks for more than the taps reach.
void SizeTransposedWindow(const PrepareContext& context, WindowGeometry& window);

// The window of a node that its plain operator has accepted, for a primitive library's claim:
// read and sized as above (ceil_mode aside, which each library fits in its own way), with the
// pads that auto_pad chose. A claim converts it to its library's order of axes and needs no
// checks of its own on the attributes.
WindowGeometry ReadClaimedWindow(const PrepareContext& context, std::span<const int64_t> inputShape,
                                 std::span<const int64_t> kernel, bool transposed);

// The indices i in [0, count) for which i * stride + offset falls in [0, limit): [lo, hi).
struct IndexRange {
  int64_t lo, hi;
};
IndexRange InsideRange(int64_t count, int64_t stride, int64_t offset, int64_t limit);

// The shape (N, channels, output spatial...).
Shape WindowOutputShape(const WindowGeometry& window, int64_t batch, int64_t channels);

// Multiplies counts of work, saturating rather than overflowing: the runtime's limit refuses them.
int64_t WorkProduct(std::initializer_list<int64_t> factors);

}  // namespace ns_qim::runtime
