"""Cases at the borders of what the primitive libraries claim: for each attribute that decides
whether oneDNN or XNNPACK runs a node, a case on the side they take and one on the side they leave
to the plain step. Both must agree with PyTorch."""

import numpy as np
import torch
import torch.nn.functional as F
from onnx import helper

from case_library import Graph, Module


class Sequence(torch.nn.Module):
    """Applies its steps in order; a step is a module or a function of one tensor."""

    def __init__(self, *steps):
        super().__init__()
        self.modules_ = torch.nn.ModuleList(s for s in steps if isinstance(s, torch.nn.Module))
        self.steps = steps

    def forward(self, x):
        for step in self.steps:
            x = step(x)
        return x


class Affine(torch.nn.Module):
    """x * scale + offset - row, with constants that broadcast along different axes."""

    def __init__(self, channels, height, width):
        super().__init__()
        self.scale = torch.nn.Parameter(torch.rand(1, channels, 1, 1) + 0.5)
        self.offset = torch.nn.Parameter(torch.randn(channels, height, width))
        self.row = torch.nn.Parameter(torch.randn(width))

    def forward(self, x):
        return x * self.scale + self.offset - self.row


class AddMm(torch.nn.Module):
    def __init__(self, bias_shape):
        super().__init__()
        self.bias = torch.nn.Parameter(torch.randn(bias_shape))
        self.weights = torch.nn.Parameter(torch.randn(5, 4))

    def forward(self, x):
        return torch.addmm(self.bias, x, self.weights, beta=2.0, alpha=0.5)


class MatMul(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.weights = torch.nn.Parameter(torch.randn(5, 4))

    def forward(self, x):
        return x @ self.weights


def prelu_per_channel(channels):
    prelu = torch.nn.PReLU(channels)
    with torch.no_grad():
        prelu.weight.uniform_(-0.5, 0.5)
    return prelu


def conv2d_reference(x, weights, bias, pads, stride):
    """(left, right, top, bottom) zero padding, then a plain convolution, in float64."""
    padded = F.pad(torch.from_numpy(x), pads)
    return F.conv2d(padded, torch.from_numpy(weights), torch.from_numpy(bias), stride).numpy()


def pool2d(x, kernel, stride, pads, dilation, average, count_padding=False):
    """Max or average pooling, floor mode, with (begin, end) pads on each spatial axis."""
    (top, bottom), (left, right) = pads
    padded = np.pad(x, ((0, 0), (0, 0), (top, bottom), (left, right)), constant_values=np.nan)
    span = (kernel - 1) * dilation + 1
    rows = (padded.shape[2] - span) // stride + 1
    columns = (padded.shape[3] - span) // stride + 1
    result = np.empty(x.shape[:2] + (rows, columns))
    for r in range(rows):
        for c in range(columns):
            window = padded[:, :, r * stride:r * stride + span:dilation,
                            c * stride:c * stride + span:dilation]
            if not average:
                result[:, :, r, c] = np.nanmax(window, (2, 3))
            elif count_padding:
                result[:, :, r, c] = np.nansum(window, (2, 3)) / kernel**2
            else:
                result[:, :, r, c] = np.nanmean(window, (2, 3))
    return result


def bilinear_row(x, row, columns):
    """Every column of one input row, resized to `columns` with half-pixel centres."""
    width = x.shape[3]
    source = np.clip((np.arange(columns) + 0.5) * width / columns - 0.5, 0, width - 1)
    left = np.floor(source).astype(int)
    right = np.minimum(left + 1, width - 1)
    weight = source - left
    line = x[:, :, row:row + 1, :]
    return line[..., left] * (1 - weight) + line[..., right] * weight


SAME_WEIGHTS = np.random.default_rng(1).standard_normal((4, 3, 4, 4)).astype(np.float32)
SAME_BIAS = np.random.default_rng(2).standard_normal(4).astype(np.float32)

CASES = [
    # Convolution: padding chosen by the node, one axis, a depth multiplier, grouping with
    # dilation and unequal strides.
    Graph("conv_same_lower_stride_2",
          [helper.make_node("Conv", ["x", "w", "b"], ["y"], auto_pad="SAME_LOWER",
                            strides=[2, 2])],
          {"x": (1, 3, 8, 9)},
          lambda x: conv2d_reference(x, SAME_WEIGHTS.astype(np.float64),
                                     SAME_BIAS.astype(np.float64), (2, 1, 1, 1), 2),
          constants={"w": SAME_WEIGHTS, "b": SAME_BIAS}),
    Module("conv1d_strided_dilated", torch.nn.Conv1d(4, 6, 3, stride=2, padding=2, dilation=2),
           [(2, 4, 11)]),
    Module("conv_depth_multiplier", torch.nn.Conv2d(4, 8, 3, padding=1, groups=4),
           [(1, 4, 8, 8)]),
    Module("conv_grouped_dilated_uneven",
           torch.nn.Conv2d(8, 6, (3, 5), stride=(2, 3), padding=(1, 2), dilation=(2, 1),
                           groups=2),
           [(1, 8, 11, 13)]),
    # Transposed convolution: the added rows and columns below the stride, and not below it.
    Module("conv_transpose_grouped_output_padding",
           torch.nn.ConvTranspose2d(4, 6, 3, stride=2, padding=1, output_padding=1, groups=2),
           [(1, 4, 5, 6)]),
    Module("conv_transpose1d_dilated",
           torch.nn.ConvTranspose1d(3, 4, 3, stride=2, padding=1, dilation=2, output_padding=1),
           [(1, 3, 7)]),
    Module("conv_transpose_output_padding_by_dilation",
           torch.nn.ConvTranspose2d(3, 2, 3, dilation=2, output_padding=1), [(1, 3, 5, 5)]),
    # Pooling: dilation into the padding, ceil mode with a last window that starts inside the
    # input and one that would start in the padding, and counting the padding or not. PyTorch
    # writes the padding that an average counts as a Pad node, so a graph gives it here.
    Graph("max_pool_dilated_into_padding",
          [helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[2, 2], dilations=[2, 2],
                            pads=[2, 2, 2, 2])],
          {"x": (1, 3, 5, 6)}, lambda x: pool2d(x, 2, 1, ((2, 2), (2, 2)), 2, False)),
    Module("max_pool_ceil_partial_window", torch.nn.MaxPool2d(3, 2, padding=1, ceil_mode=True),
           [(1, 3, 8, 10)]),
    Module("max_pool_ceil_window_in_padding",
           torch.nn.MaxPool2d(2, 2, padding=1, ceil_mode=True), [(1, 2, 5, 5)]),
    Module("average_pool_ceil_without_padding",
           torch.nn.AvgPool2d(3, 2, padding=1, ceil_mode=True, count_include_pad=False),
           [(1, 3, 8, 10)]),
    Graph("average_pool_counting_padding",
          [helper.make_node("AveragePool", ["x"], ["y"], kernel_shape=[3, 3], strides=[2, 2],
                            pads=[1, 1, 1, 1], count_include_pad=1)],
          {"x": (1, 3, 8, 10)}, lambda x: pool2d(x, 3, 2, ((1, 1), (1, 1)), 1, True, True)),
    Module("global_max_pool", torch.nn.AdaptiveMaxPool2d(1), [(2, 3, 5, 7)]),
    # Products with constant weights: a bias for each output, and one that varies by row.
    Module("addmm_bias_per_output", AddMm(4), [(3, 5)]),
    Module("addmm_bias_per_element", AddMm((3, 4)), [(3, 5)]),
    Module("matmul_stack_by_matrix", MatMul(), [(2, 3, 5)]),
    # Element-wise steps between convolutions, whose values lie channels last: constants that
    # broadcast along the channels, along the width and not at all; activations with a slope
    # for all channels and one for each.
    Module("constants_between_convolutions",
           Sequence(torch.nn.Conv2d(3, 4, 3, padding=1), Affine(4, 6, 7),
                    torch.nn.Conv2d(4, 2, 1)),
           [(1, 3, 6, 7)]),
    Module("activations_between_convolutions",
           Sequence(torch.nn.Conv2d(3, 4, 3, padding=1), lambda x: torch.clamp(x, max=0.5),
                    torch.nn.PReLU(), prelu_per_channel(4), lambda x: x**2,
                    torch.nn.Conv2d(4, 2, 1)),
           [(1, 3, 6, 7)]),
    # Resizing: a scale that gives the output size only after rounding, corners aligned to a
    # size, and a single output row, which PyTorch's own mapping takes from the first.
    Module("bilinear_halving_odd_size",
           Sequence(lambda x: F.interpolate(x, scale_factor=0.5, mode="bilinear")),
           [(1, 3, 7, 10)]),
    Module("bilinear_doubling",
           Sequence(lambda x: F.interpolate(x, scale_factor=2.0, mode="bilinear")),
           [(1, 3, 5, 6)]),
    Module("bilinear_corners_to_size",
           Sequence(lambda x: F.interpolate(x, size=(7, 4), mode="bilinear",
                                            align_corners=True)),
           [(1, 2, 5, 6)]),
    Graph("pytorch_half_pixel_to_one_row",
          [helper.make_node("Resize", ["x", "", "", "sizes"], ["y"], mode="linear",
                            coordinate_transformation_mode="pytorch_half_pixel")],
          {"x": (1, 2, 5, 6)}, lambda x: bilinear_row(x, 0, 3),
          constants={"sizes": np.array([1, 2, 1, 3], np.int64)}),
]
