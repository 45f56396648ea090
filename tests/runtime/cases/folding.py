"""Cases of the nodes that the load merges into a convolution or a pooling beside them.

Each row computes its reference from the graph as written, node by node, so a merge that
computed wrong weights, or applied where it changes the result, fails the comparison. The rows
where no merge may apply are as important: a convolution whose result another node reads, a
factor that varies along the image or is not a constant, a padding that is not zeros or pads the
channels, and poolings that would see the padding differently.
"""

import numpy as np
import torch
import torch.nn.functional as F
from onnx import helper

import heavy_references as ref
from case_library import Graph, Refused

DRAW = np.random.default_rng(20)


def draw(*shape, low=None):
    values = DRAW.standard_normal(shape)
    if low is not None:
        values = low + np.abs(values)
    return values.astype(np.float32)


def f64(array):
    return np.asarray(array, np.float64)


def t(array):
    return torch.from_numpy(np.asarray(array, np.float64))


W = draw(6, 4, 3, 3)
B = draw(6)
W_GROUPED = draw(6, 2, 3, 3)
W_LINE = draw(6, 4, 3)
W_TRANSPOSED = draw(4, 3, 3, 3)  # Two groups: 4 inputs, 6 outputs.
B_TRANSPOSED = draw(6)
NORMALISATION = {"scale": draw(6), "bias": draw(6), "mean": draw(6), "var": draw(6, low=0.1)}
PER_CHANNEL = draw(6, 1, 1)
PER_CHANNEL_4D = draw(1, 6, 1, 1)
PER_POSITION = draw(1, 1, 8, 9)
FACTORS = draw(1, 4, 1, 1)  # One per input channel of W.
X = {"x": (2, 4, 8, 9)}
PER_PLACE = draw(6, 6, 8)  # Of lower rank than the images it is added to.


def normalised(y, epsilon=1e-5):
    shape = (1, -1) + (1,) * (y.ndim - 2)
    n = {key: t(value).reshape(shape) for key, value in NORMALISATION.items()}
    return (y - n["mean"]) / torch.sqrt(n["var"] + epsilon) * n["scale"] + n["bias"]


def conv(x, w=W, b=B, padding=1, groups=1):
    function = F.conv1d if x.ndim == 3 else F.conv2d
    return function(t(x), t(w), None if b is None else t(b), padding=padding, groups=groups)


def normalisation(name, x, epsilon=1e-5):
    return helper.make_node("BatchNormalization", [x, "scale", "bias", "mean", "var"], [name],
                            epsilon=epsilon)


def gate(c, slope=1.0 / 6):
    """HardSigmoid in float64, at the float that an exporter writes for the slope."""
    return torch.clamp(c * float(np.float32(slope)) + 0.5, 0, 1)


def conv_node(output, operands=("x", "w", "b"), **attributes):
    attributes.setdefault("pads", [1, 1, 1, 1])
    return helper.make_node("Conv", list(operands), [output], **attributes)


def conv_of_padded(pads=(1, 1, 1, 1)):
    """A convolution of the Pad's result "q", writing "y"."""
    return conv_node("y", ("q", "w", "b"), pads=list(pads))


def mean_of_sum(name, scales, *, mode, transform, rounding="round_prefer_floor", first="c",
                second="u", small=(2, 6, 3, 4), more=(), more_reference=None, **extra):
    """GlobalAveragePool(first + second) as "y", where "u" enlarges the input "s" by `scales`,
    "c" is a 3 x 3 convolution of the input "x" to the same size and "k" a constant of lower
    rank. `more` are nodes that read the sum too; `more_reference` computes them from it."""
    scales = np.array(scales, np.float32)
    shape = [int(n * k) for n, k in zip(small, scales)]
    uses_conv = "c" in (first, second)

    def reference(*inputs):
        s = inputs[-1]
        values = {"u": ref.resize(s, shape, f64(scales), mode, transform, rounding),
                  "c": conv(inputs[0]).numpy() if uses_conv else None, "k": PER_PLACE}
        total = values[first] + values[second]
        mean = total.mean(axis=(2, 3), keepdims=True)
        return (mean, more_reference(total)) if more_reference else mean

    attributes = {"mode": mode, "coordinate_transformation_mode": transform}
    if mode == "nearest":
        attributes["nearest_mode"] = rounding
    nodes = [helper.make_node("Resize", ["s", "", "scales"], ["u"], **attributes),
             helper.make_node("Add", [first, second], ["sum"]),
             helper.make_node("GlobalAveragePool", ["sum"], ["y"]), *more]
    if uses_conv:
        return Graph(name, [conv_node("c")] + nodes, {"x": (2, 4, 6, 8), "s": small}, reference,
                     constants={"w": W, "b": B, "scales": scales}, **extra)
    return Graph(name, nodes, {"s": small}, reference,
                 constants={"k": PER_PLACE, "scales": scales}, **extra)


def spatial_pad(x, begins, ends, value=0.0):
    widths = []
    for begin, end in zip(reversed(begins), reversed(ends)):
        widths += [begin, end]
    return F.pad(t(x), widths, value=value)


CASES = [
    # Merged: the normalisation, scale and shift become the convolution's weights and bias.
    Graph("batchnorm_after_conv", [conv_node("c"), normalisation("y", "c", epsilon=1e-3)], X,
          lambda x: normalised(conv(x), 1e-3), constants={"w": W, "b": B, **NORMALISATION}),
    Graph("batchnorm_mul_add_after_grouped_conv_without_bias",
          [conv_node("c", ("x", "w"), group=2), normalisation("n", "c"),
           helper.make_node("Mul", ["k", "n"], ["m"]), helper.make_node("Add", ["m", "s"], ["y"])],
          X, lambda x: normalised(conv(x, W_GROUPED, None, groups=2)) * t(PER_CHANNEL) +
          t(PER_CHANNEL_4D),
          constants={"w": W_GROUPED, "k": PER_CHANNEL, "s": PER_CHANNEL_4D, **NORMALISATION}),
    Graph("batchnorm_after_grouped_conv_transpose",
          [helper.make_node("ConvTranspose", ["x", "w", "b"], ["c"], group=2, strides=[2, 2]),
           normalisation("y", "c")], {"x": (1, 4, 5, 6)},
          lambda x: normalised(F.conv_transpose2d(t(x), t(W_TRANSPOSED), t(B_TRANSPOSED),
                                                  stride=2, groups=2)),
          constants={"w": W_TRANSPOSED, "b": B_TRANSPOSED, **NORMALISATION}),
    Graph("scalar_mul_and_channel_add_after_conv1d",
          [conv_node("c", pads=[1, 1]), helper.make_node("Mul", ["c", "k"], ["m"]),
           helper.make_node("Add", ["s", "m"], ["y"])], {"x": (2, 4, 11)},
          lambda x: conv(x, W_LINE) * 0.75 + t(PER_CHANNEL[:, :, 0]),
          constants={"w": W_LINE, "b": B, "k": np.float32(0.75), "s": PER_CHANNEL[:, :, 0]}),
    Graph("weights_shared_by_two_folded_convs",
          [conv_node("c"), helper.make_node("Mul", ["c", "k"], ["y"]), conv_node("z")], X,
          lambda x: (conv(x) * t(PER_CHANNEL), conv(x)),
          constants={"w": W, "b": B, "k": PER_CHANNEL}),
    # A factor of the whole input becomes the weights', padding or not, whichever side it is on.
    Graph("scalar_mul_before_strided_conv_padded_at_ends",
          [helper.make_node("Mul", ["x", "k"], ["m"]),
           conv_node("y", ("m", "w", "b"), pads=[0, 0, 1, 1], strides=[2, 2])], X,
          lambda x: F.conv2d(F.pad(t(x) * 0.25, [0, 1, 0, 1]), t(W), t(B), stride=2),
          constants={"w": W, "b": B, "k": np.float32(0.25)}),
    Graph("scalar_first_mul_before_grouped_conv",
          [helper.make_node("Mul", ["k", "x"], ["m"]), conv_node("y", ("m", "w"), group=2)], X,
          lambda x: conv(t(x).numpy() * -1.5, W_GROUPED, None, groups=2),
          constants={"w": W_GROUPED, "k": np.array([-1.5], np.float32)}),
    Graph("zero_pad_into_conv_pads",
          [helper.make_node("Pad", ["x", "p"], ["q"]), conv_of_padded([0, 1, 1, 2])], X,
          lambda x: F.conv2d(F.pad(spatial_pad(x, [2, 0], [1, 3]), [1, 2, 0, 1]), t(W), t(B)),
          constants={"w": W, "b": B, "p": np.array([0, 0, 2, 0, 0, 0, 1, 3], np.int64)}),
    Graph("zero_pad_into_average_counting_padding",
          [helper.make_node("Pad", ["x", "p", "v"], ["q"]),
           helper.make_node("AveragePool", ["q"], ["y"], kernel_shape=[3, 3], pads=[1, 0, 0, 0],
                            count_include_pad=1, strides=[2, 2])], X,
          lambda x: F.avg_pool2d(F.pad(spatial_pad(x, [1, 0], [0, 2]), [0, 0, 1, 0]), 3, 2),
          constants={"p": np.array([0, 0, 1, 0, 0, 0, 0, 2], np.int64), "v": np.float32(0)}),
    Graph("zero_pad_attribute_into_conv_opset10",
          [helper.make_node("Pad", ["x"], ["q"], pads=[0, 0, 1, 1, 0, 0, 1, 1]),
           conv_of_padded([0, 0, 0, 0])], X,
          lambda x: conv(x, padding=1), constants={"w": W, "b": B}, opset=10),

    # The mean of a sum with an enlargement whose pixels all weigh the same: the sum goes.
    mean_of_sum("mean_of_sum_with_half_pixel_linear_enlargement", [1, 1, 2, 2], mode="linear",
                transform="half_pixel"),
    mean_of_sum("mean_of_enlargement_first_nearest_from_corner_by_3_and_2", [1, 1, 3, 2],
                mode="nearest", transform="asymmetric", rounding="floor", first="u", second="c",
                small=(2, 6, 2, 4)),
    mean_of_sum("mean_of_sum_with_nearest_half_pixel_enlargement_by_2_and_4", [1, 1, 2, 4],
                mode="nearest", transform="pytorch_half_pixel", rounding="round_prefer_ceil",
                small=(2, 6, 3, 2), opset=13),

    # Left as they are: each would compute something else merged.
    mean_of_sum("mean_of_sum_with_corner_aligned_enlargement", [1, 1, 2, 2], mode="linear",
                transform="align_corners"),
    mean_of_sum("mean_of_sum_with_nearest_enlargement_rounded_down", [1, 1, 2, 2],
                mode="nearest", transform="half_pixel", rounding="floor"),
    mean_of_sum("mean_of_sum_with_a_constant_of_lower_rank", [1, 1, 2, 2], mode="linear",
                transform="half_pixel", first="k"),
    mean_of_sum("mean_of_sum_read_twice", [1, 1, 2, 2], mode="linear", transform="half_pixel",
                more=[helper.make_node("Relu", ["sum"], ["r"])],
                more_reference=lambda total: np.maximum(total, 0)),
    Graph("batchnorm_after_conv_read_twice",
          [conv_node("c"), normalisation("y", "c"), helper.make_node("Relu", ["c"], ["r"])], X,
          lambda x: (normalised(conv(x)), torch.relu(conv(x))),
          constants={"w": W, "b": B, **NORMALISATION}),
    Graph("mul_after_conv_by_an_input",
          [conv_node("c"), helper.make_node("Mul", ["c", "k"], ["y"])],
          {"x": (2, 4, 8, 9), "k": (6, 1, 1)}, lambda x, k: conv(x) * t(k),
          constants={"w": W, "b": B}),
    Graph("mul_by_channels_before_conv",
          [helper.make_node("Mul", ["x", "k"], ["m"]), conv_node("y", ("m", "w", "b"))], X,
          lambda x: conv((t(x) * t(FACTORS)).numpy()),
          constants={"w": W, "b": B, "k": FACTORS}),
    Graph("scaled_input_read_beside_conv",
          [helper.make_node("Mul", ["x", "k"], ["m"]), conv_node("y", ("m", "w", "b"))], X,
          lambda x: (t(x) * 3.0, conv(t(x).numpy() * 3.0)),
          constants={"w": W, "b": B, "k": np.float32(3)}, outputs=["m", "y"]),
    Graph("mul_after_conv_by_positions",
          [conv_node("c"), helper.make_node("Mul", ["c", "k"], ["y"])], X,
          lambda x: conv(x) * t(PER_POSITION), constants={"w": W, "b": B, "k": PER_POSITION}),
    Graph("add_after_conv1d_that_broadcasts_a_new_axis",
          [conv_node("c", pads=[1, 1]), helper.make_node("Add", ["c", "s"], ["y"])],
          {"x": (1, 4, 11)}, lambda x: conv(x, W_LINE) + t(PER_CHANNEL),
          constants={"w": W_LINE, "b": B, "s": PER_CHANNEL}),
    # Joined: a product of a value with its HardSwish or Swish gate becomes the activation,
    # whichever side the gate is on; not where the gate is read elsewhere, has another slope, or
    # gates another value.
    Graph("hard_swish_gate_after_conv_joined",
          [conv_node("c"), helper.make_node("HardSigmoid", ["c"], ["g"], alpha=1.0 / 6),
           helper.make_node("Mul", ["g", "c"], ["y"])], X,
          lambda x: conv(x) * gate(conv(x)), constants={"w": W, "b": B}, opset=13),
    Graph("swish_gate_after_conv_joined",
          [conv_node("c"), helper.make_node("Sigmoid", ["c"], ["g"]),
           helper.make_node("Mul", ["c", "g"], ["y"])], X,
          lambda x: conv(x) * torch.sigmoid(conv(x)), constants={"w": W, "b": B}, opset=13),
    # What the join writes is no operator that a file may name: HardSwish before opset 14, and
    # Swish at any opset that the runtime reads.
    Refused(Graph("hard_swish_node_before_its_opset",
                  [helper.make_node("HardSwish", ["x"], ["y"], name="early")], X,
                  lambda x: t(x), opset=13, checked=False), "HardSwish", "opset 13"),
    Refused(Graph("swish_node_in_a_file",
                  [helper.make_node("Swish", ["x"], ["y"], name="swish")], X,
                  lambda x: t(x), opset=21, checked=False), "Swish", "not supported"),
    Graph("hard_swish_gate_read_twice",
          [helper.make_node("HardSigmoid", ["x"], ["g"], alpha=1.0 / 6, beta=0.5),
           helper.make_node("Mul", ["x", "g"], ["y"]), helper.make_node("Neg", ["g"], ["n"])],
          X, lambda x: (t(x) * gate(t(x)), -gate(t(x)))),
    Graph("hard_sigmoid_of_another_slope_times_its_input",
          [helper.make_node("HardSigmoid", ["x"], ["g"], alpha=0.25),
           helper.make_node("Mul", ["x", "g"], ["y"])], X,
          lambda x: t(x) * gate(t(x), slope=0.25)),
    Graph("hard_swish_gate_times_another_value",
          [helper.make_node("HardSigmoid", ["x"], ["g"], alpha=1.0 / 6),
           helper.make_node("Mul", ["z", "g"], ["y"])], {"x": (2, 4, 8, 9), "z": (2, 4, 8, 9)},
          lambda x, z: t(z) * gate(t(x))),
    Graph("pad_of_ones_before_conv",
          [helper.make_node("Pad", ["x", "p", "v"], ["q"]), conv_of_padded([0, 0, 0, 0])], X,
          lambda x: F.conv2d(spatial_pad(x, [1, 1], [1, 1], 1.0), t(W), t(B)),
          constants={"w": W, "b": B, "v": np.float32(1),
                     "p": np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64)}),
    Graph("pad_of_channels_before_conv",
          [helper.make_node("Pad", ["x", "p"], ["q"]), conv_of_padded()],
          {"x": (2, 2, 8, 9)},
          lambda x: conv(F.pad(t(x), [0, 0, 0, 0, 1, 1]).numpy()), constants={
              "w": W, "b": B, "p": np.array([0, 1, 0, 0, 0, 1, 0, 0], np.int64)}),
    Graph("zero_pad_that_would_widen_average_pads_past_the_window",
          [helper.make_node("Pad", ["x", "p"], ["q"]),
           helper.make_node("AveragePool", ["q"], ["y"], kernel_shape=[3, 3], pads=[1, 1, 1, 1],
                            count_include_pad=1)], X,
          lambda x: F.avg_pool2d(spatial_pad(x, [0, 0], [0, 2]), 3, 1, padding=1,
                                 count_include_pad=True),
          constants={"p": np.array([0, 0, 0, 0, 0, 0, 0, 2], np.int64)}),
    Graph("zero_pad_before_max_of_negatives",
          [helper.make_node("Pad", ["x", "p"], ["q"]),
           helper.make_node("MaxPool", ["q"], ["y"], kernel_shape=[3, 3])],
          {"x": -np.abs(draw(1, 3, 6, 7)) - 1},
          lambda x: F.max_pool2d(spatial_pad(x, [1, 1], [1, 1]), 3, 1),
          constants={"p": np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64)}),
    Graph("zero_pad_before_average_leaving_padding_out",
          [helper.make_node("Pad", ["x", "p"], ["q"]),
           helper.make_node("AveragePool", ["q"], ["y"], kernel_shape=[3, 3], pads=[1, 1, 1, 1])],
          X, lambda x: F.avg_pool2d(spatial_pad(x, [1, 1], [1, 1]), 3, 1, padding=1,
                                    count_include_pad=False),
          constants={"p": np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64)}),
]
