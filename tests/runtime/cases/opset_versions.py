"""Cases of the versions that the other family files leave out: opsets 18 to 21, which the
installed onnx package does not write, the operators that came with them, and the opset 7 and 8
forms that exporters of that time wrote. One table per family; numpy or PyTorch in float64 gives
each reference.
"""

import math
from dataclasses import dataclass

import numpy as np
import onnx
import torch
import torch.nn.functional as F
import torchvision
from onnx import TensorProto, helper, version_converter

import heavy_references as ref
from case_library import Built, Graph, Module, Refused
from networks import classifier

DRAW = np.random.default_rng(19)
IMAGE = (2, 4, 6, 7)


def node(op, inputs, outputs, **attributes):
    return helper.make_node(op, inputs, outputs, **attributes)


def ints(*values):
    return np.array(values, np.int64)


def draw(*shape, scale=1.0):
    return (DRAW.standard_normal(shape) * scale).astype(np.float32)


def t64(array):
    return torch.from_numpy(np.asarray(array, np.float64))


def pad_numpy(x, pads, mode, value=0.0):
    widths = list(zip(pads[:x.ndim], pads[x.ndim:]))
    if mode == "constant":
        return np.pad(x, widths, mode, constant_values=value)
    return np.pad(x, widths, mode)


def wrap_pad(x, pads):
    """Padding on a torus: position i of an axis reads i - begin modulo the extent. numpy's wrap
    mode, for pads wider than the extent, does not."""
    for axis in range(x.ndim):
        begin, end = pads[axis], pads[x.ndim + axis]
        x = np.take(x, np.arange(-begin, x.shape[axis] + end) % x.shape[axis], axis)
    return x


def float8_tensor(name, count):
    """A tensor of an 8-bit float type, which the installed onnx package cannot name."""
    return TensorProto(name=name, data_type=18, dims=[count], raw_data=bytes(count))


def center_crop_pad(x, shape, axes):
    """Cut or pad each named axis around its centre; the odd element goes to the end."""
    for axis, target in zip(axes, shape):
        extent = x.shape[axis]
        if target <= extent:
            start = (extent - target) // 2
            x = np.take(x, range(start, start + target), axis)
        else:
            before = (target - extent) // 2
            widths = [(0, 0)] * x.ndim
            widths[axis] = (before, target - extent - before)
            x = np.pad(x, widths)
    return x


@dataclass
class Converted(Module):
    """A module exported at opset 9 and converted down to an older opset, as the classifiers of
    published collections were written."""
    target: int = 7

    def build(self):
        built = super().build()
        model = version_converter.convert_version(onnx.load_from_string(built.onnx), self.target)
        onnx.checker.check_model(model)
        return Built(model.SerializeToString(), built.features, built.inputs, built.expected)


# ---- Shapes, copies and casts.

STRUCTURAL = [
    Graph("pad_axes_operand_opset18",
          [node("Pad", ["x", "pads", "value", "axes"], ["y"])], {"x": IMAGE},
          lambda x: pad_numpy(x, [0, 1, 0, 2, 0, 0, 0, 3], "constant", 1.5),
          constants={"pads": ints(1, 2, 0, 3), "value": np.float32(1.5), "axes": ints(1, -1)},
          opset=18),
    Graph("pad_wrap_opset19",
          [node("Pad", ["x", "pads"], ["y"], mode="wrap")], {"x": (2, 3, 4)},
          lambda x: wrap_pad(x, [0, 2, 5, 0, 4, 1]),
          constants={"pads": ints(0, 2, 5, 0, 4, 1)}, opset=19),
    Graph("pad_reflect_axes_opset21",
          [node("Pad", ["x", "pads", "", "axes"], ["y"], mode="reflect")], {"x": IMAGE},
          lambda x: pad_numpy(x, [0, 0, 2, 0, 0, 0, 3, 0], "reflect"),
          constants={"pads": ints(2, 3), "axes": ints(-2)}, opset=21),
    Refused(Graph("pad_wrap_before_opset19",
                  [node("Pad", ["x", "pads"], ["y"], mode="wrap")], {"x": (2, 3)},
                  lambda x: x, constants={"pads": ints(0, 1, 0, 1)}, opset=18, checked=False),
            "Pad", "wrap"),
    Refused(Graph("pad_pads_for_other_axes_opset18",
                  [node("Pad", ["x", "pads", "", "axes"], ["y"])], {"x": IMAGE}, lambda x: x,
                  constants={"pads": ints(1, 1, 1, 1), "axes": ints(0)}, opset=18,
                  checked=False), "Pad", "axes"),
    # Pad at opset 2 to 10 takes its pads and value as attributes.
    Graph("pad_attributes_opset7",
          [node("Pad", ["x"], ["y"], pads=[0, 1, 2, 0, 0, 3, 1, 1], value=-2.0)], {"x": IMAGE},
          lambda x: pad_numpy(x, [0, 1, 2, 0, 0, 3, 1, 1], "constant", -2.0), opset=7),
    Graph("pad_edge_attributes_opset8",
          [node("Pad", ["x"], ["y"], pads=[0, 0, 3, 1, 0, 0, 0, 2], mode="edge")], {"x": IMAGE},
          lambda x: pad_numpy(x, [0, 0, 3, 1, 0, 0, 0, 2], "edge"), opset=8),
    # An extent that does not divide leaves the last part smaller.
    Graph("split_num_outputs_uneven_opset18",
          [node("Split", ["x"], ["a", "b", "c"], axis=-1, num_outputs=3)], {"x": (2, 3, 7)},
          lambda x: (x[..., :3], x[..., 3:6], x[..., 6:]), opset=18),
    Graph("split_num_outputs_even_opset18",
          [node("Split", ["x"], ["a", "b"], axis=1, num_outputs=2)], {"x": IMAGE},
          lambda x: (x[:, :2], x[:, 2:]), opset=18),
    Graph("split_operand_opset18",
          [node("Split", ["x", "split"], ["a", "b"], axis=2)], {"x": IMAGE},
          lambda x: (x[:, :, :1], x[:, :, 1:]), constants={"split": ints(1, 5)}, opset=18),
    Graph("split_attribute_opset7",
          [node("Split", ["x"], ["a", "b", "c"], axis=3, split=[2, 4, 1])], {"x": IMAGE},
          lambda x: (x[..., :2], x[..., 2:6], x[..., 6:]), opset=7),
    Refused(Graph("split_num_outputs_beside_split",
                  [node("Split", ["x", "split"], ["a", "b"], num_outputs=2)], {"x": (4, 2)},
                  lambda x: (x[:2], x[2:]), constants={"split": ints(2, 2)}, opset=18,
                  checked=False),
            "Split", "num_outputs"),
    Graph("slice_attributes_opset7",
          [node("Slice", ["x"], ["y"], starts=[1, -4], ends=[3, 100], axes=[1, 3])],
          {"x": IMAGE}, lambda x: x[:, 1:3, :, -4:], opset=7),
    Graph("center_crop_pad_mixed_opset18",
          [node("CenterCropPad", ["x", "shape"], ["y"])], {"x": IMAGE},
          lambda x: center_crop_pad(x, [2, 3, 9, 4], range(4)),
          constants={"shape": ints(2, 3, 9, 4)}, opset=18),
    Graph("center_crop_pad_axes_opset18",
          [node("CenterCropPad", ["x", "shape"], ["y"], axes=[-1, 1])], {"x": IMAGE},
          lambda x: center_crop_pad(x, [10, 1], [3, 1]),
          constants={"shape": ints(10, 1)}, opset=18),
    Refused(Graph("center_crop_pad_shape_for_other_axes",
                  [node("CenterCropPad", ["x", "shape"], ["y"], axes=[1, 2])], {"x": IMAGE},
                  lambda x: x, constants={"shape": ints(2, 2, 2)}, opset=18, checked=False),
            "CenterCropPad", "shape"),
    # Operators whose later versions only admit more element types serve those opsets too.
    Graph("shape_operators_opset21",
          [node("Reshape", ["x", "shape"], ["r"]), node("Transpose", ["r"], ["t"], perm=[0, 2, 1]),
           node("Flatten", ["t"], ["f"], axis=1), node("Unsqueeze", ["f", "zero"], ["u"]),
           node("Squeeze", ["u", "zero"], ["s"]), node("Identity", ["s"], ["y"])],
          {"x": IMAGE}, lambda x: x.reshape(2, 4, 42).transpose(0, 2, 1).reshape(2, 168),
          constants={"shape": ints(2, 4, -1), "zero": ints(0)}, opset=21),
    Graph("shape_start_end_of_shape_opset21",
          [node("Shape", ["x"], ["s"], start=1, end=-1),
           node("ConstantOfShape", ["s"], ["c"],
                value=helper.make_tensor("v", TensorProto.FLOAT, [1], [0.25])),
           node("Add", ["c", "x"], ["y"])],
          {"x": (3, 4, 4, 1)}, lambda x: x + np.full((4, 4), 0.25), opset=21),
    # saturate concerns only the 8-bit floats; other targets ignore it.
    Graph("cast_saturate_to_int32_opset19",
          [node("Cast", ["x"], ["y"], to=TensorProto.INT32, saturate=1)],
          {"x": np.linspace(-40.5, 40.5, 15, dtype=np.float32)}, np.trunc, opset=19),
    Refused(Graph("constant_of_float8_opset19",
                  [node("Constant", [], ["c"], value=float8_tensor("c", 3)),
                   node("Cast", ["c"], ["f"], to=TensorProto.FLOAT), node("Add", ["f", "x"], ["y"])],
                  {"x": (3,)}, lambda x: x, opset=19, checked=False), "Constant", "FLOAT8E4M3FNUZ"),
    *[Refused(Graph(f"cast_to_{name.lower()}_opset{opset}",
                    [node("Cast", ["x"], ["y"], to=code)], {"x": (2,)}, lambda x: x,
                    opset=opset, checked=False), "Cast", f"{code} ({name})")
      for name, code, opset in [("FLOAT8E4M3FN", 17, 19), ("FLOAT8E5M2FNUZ", 20, 19),
                                ("UINT4", 21, 21), ("INT4", 22, 21)]],
]


# ---- Arithmetic, reductions and normalisations.

REDUCTIONS = {
    "ReduceMean": lambda x, axes, keep: x.mean(axes, keepdims=keep),
    "ReduceMax": lambda x, axes, keep: x.max(axes, keepdims=keep),
    "ReduceMin": lambda x, axes, keep: x.min(axes, keepdims=keep),
    "ReduceProd": lambda x, axes, keep: x.prod(axes, keepdims=keep),
    "ReduceL1": lambda x, axes, keep: np.abs(x).sum(axes, keepdims=keep),
    "ReduceL2": lambda x, axes, keep: np.sqrt((x * x).sum(axes, keepdims=keep)),
    "ReduceSumSquare": lambda x, axes, keep: (x * x).sum(axes, keepdims=keep),
    "ReduceLogSum": lambda x, axes, keep: np.log(np.abs(x).sum(axes, keepdims=keep)),
    "ReduceLogSumExp": lambda x, axes, keep: np.log(np.exp(x).sum(axes, keepdims=keep)),
}


def reduction(op, opset, axes, keep):
    inputs = ["x", "axes"] if axes is not None else ["x"]
    # LogSum of the magnitudes, so that its logarithm is defined.
    prepare = (lambda x: np.abs(x)) if op == "ReduceLogSum" else (lambda x: x)
    nodes = [node("Abs", ["x"], ["a"])] if op == "ReduceLogSum" else []
    nodes.append(node(op, ["a" if nodes else "x"] + inputs[1:], ["y"], keepdims=keep))
    everything = tuple(range(len(IMAGE)))
    which = "axes_operand" if axes is not None else "every_axis"
    return Graph(f"{op.lower()}_{which}_opset{opset}", nodes, {"x": IMAGE},
                 lambda x: REDUCTIONS[op](prepare(x), tuple(axes) if axes is not None
                                          else everything, bool(keep)),
                 constants={"axes": ints(*axes)} if axes is not None else {}, opset=opset,
                 checked=False)


def low_bits(values, bits):
    """Whole values as a signed integer of `bits` bits holds them, wrapping as a cast does."""
    half = 1 << (bits - 1)
    return (values.astype(np.int64) + half) % (2 * half) - half


def gelu(x, tanh=False):
    if tanh:
        return 0.5 * x * (1 + np.tanh(math.sqrt(2 / math.pi) * (x + 0.044715 * x ** 3)))
    return 0.5 * x * (1 + np.vectorize(math.erf)(x / math.sqrt(2)))


def group_norm(x, groups, scale, bias, per_channel, epsilon=1e-5):
    n, c = x.shape[:2]
    grouped = x.reshape(n, groups, -1)
    mean = grouped.mean(2, keepdims=True)
    variance = grouped.var(2, keepdims=True)
    y = ((grouped - mean) / np.sqrt(variance + epsilon)).reshape(x.shape)
    if not per_channel:
        scale, bias = np.repeat(scale, c // groups), np.repeat(bias, c // groups)
    shape = (1, c) + (1,) * (x.ndim - 2)
    return y * scale.reshape(shape) + bias.reshape(shape)


GROUP_SCALE, GROUP_BIAS = draw(2), draw(2)
CHANNEL_SCALE, CHANNEL_BIAS = draw(4), draw(4)
GEMM_B, GEMM_C = draw(4, 5), draw(4)
BN = {k: draw(4) for k in "sbm"} | {"v": np.abs(draw(4)) + 0.5}
BN_SPATIAL0 = {k: draw(4, 6, 7) for k in "sbm"} | {"v": np.abs(draw(4, 6, 7)) + 0.5}


def batch_norm(x, s, b, m, v, epsilon=1e-5):
    shape = (1,) + s.shape + (1,) * (x.ndim - 1 - s.ndim)
    return (x - m.reshape(shape)) / np.sqrt(v.reshape(shape) + epsilon) * s.reshape(shape) \
        + b.reshape(shape)


ELEMENTWISE = [
    *[reduction(op, 18, [1, -1], 1) for op in REDUCTIONS],
    reduction("ReduceMean", 18, None, 1),
    reduction("ReduceMax", 20, [0, 2], 0),
    reduction("ReduceMin", 20, [-3], 1),
    Graph("reduce_mean_empty_axes_noop_opset18",
          [node("ReduceMean", ["x", "axes"], ["y"], noop_with_empty_axes=1)], {"x": IMAGE},
          lambda x: x, constants={"axes": np.zeros(0, np.int64)}, opset=18, checked=False),
    Refused(Graph("reduce_mean_axes_attribute_opset18",
                  [node("ReduceMean", ["x"], ["y"], axes=[1])], {"x": IMAGE},
                  lambda x: x.mean(1, keepdims=True), opset=18, checked=False),
            "ReduceMean", "axes"),
    # Integers of 8 and 32 bits, negative ones among them, through Cast from the float inputs.
    *[Graph(f"{op.lower()}_int{bits}_opset18",
            [node("Mul", ["x", "hundred"], ["m"]), node("Cast", ["m"], ["a"], to=kind),
             node("Cast", ["b"], ["bi"], to=kind), node(op, ["a", "bi"], ["y"])],
            {"x": IMAGE}, lambda x, f=function, b=bits: f(low_bits(np.trunc(x * 100), b),
                                                         ints(0x55, -0x22, 0x0F, 0x7F, -1, 0,
                                                              0x3C)),
            constants={"hundred": np.float32(100), "b": np.float32([0x55, -0x22, 0x0F, 0x7F,
                                                                      -1, 0, 0x3C])},
            opset=18, checked=False)
      for op, function in [("BitwiseAnd", np.bitwise_and), ("BitwiseOr", np.bitwise_or),
                           ("BitwiseXor", np.bitwise_xor)]
      for bits, kind in [(8, TensorProto.INT8), (32, TensorProto.INT32)]],
    # Unsigned values show the high bits that a wider register would set.
    *[Graph(f"bitwise_not_{name}_opset18",
            [node("Mul", ["x", "hundred"], ["m"]), node("Cast", ["m"], ["a"], to=kind),
             node("BitwiseNot", ["a"], ["y"])],
            {"x": IMAGE}, lambda x, d=dtype, b=bits: np.invert(
                low_bits(np.trunc(x * 100), b).astype(d)),
            constants={"hundred": np.float32(100)}, opset=18, checked=False)
      for name, kind, dtype, bits in [("uint8", TensorProto.UINT8, np.uint8, 8),
                                      ("int16", TensorProto.INT16, np.int16, 16),
                                      ("uint32", TensorProto.UINT32, np.uint32, 32)]],
    Graph("gelu_opset20", [node("Gelu", ["x"], ["y"])], {"x": IMAGE}, gelu, opset=20),
    Graph("gelu_tanh_opset20", [node("Gelu", ["x"], ["y"], approximate="tanh")],
          {"x": np.linspace(-9, 9, 84, dtype=np.float32).reshape(2, 6, 7)},
          lambda x: gelu(x, True), opset=20),
    Refused(Graph("gelu_unknown_approximation", [node("Gelu", ["x"], ["y"], approximate="erf")],
                  {"x": (3,)}, lambda x: x, opset=20), "Gelu", "approximate"),
    Refused(Graph("gelu_before_opset20", [node("Gelu", ["x"], ["y"])], {"x": (3,)},
                  lambda x: x, opset=19), "Gelu", "opset 19"),
    Graph("mish_opset18", [node("Mish", ["x"], ["y"])],
          {"x": np.linspace(-30, 30, 84, dtype=np.float32).reshape(2, 6, 7)},
          lambda x: x * np.tanh(np.log1p(np.exp(x))), opset=18),
    Graph("group_norm_per_group_opset18",
          [node("GroupNormalization", ["x", "s", "b"], ["y"], num_groups=2, epsilon=1e-3)],
          {"x": IMAGE}, lambda x: group_norm(x, 2, GROUP_SCALE, GROUP_BIAS, False, 1e-3),
          constants={"s": GROUP_SCALE, "b": GROUP_BIAS}, opset=18),
    Graph("group_norm_per_channel_opset21",
          [node("GroupNormalization", ["x", "s", "b"], ["y"], num_groups=2)], {"x": IMAGE},
          lambda x: group_norm(x, 2, CHANNEL_SCALE, CHANNEL_BIAS, True),
          constants={"s": CHANNEL_SCALE, "b": CHANNEL_BIAS}, opset=21),
    Refused(Graph("group_norm_channel_scale_before_opset21",
                  [node("GroupNormalization", ["x", "s", "b"], ["y"], num_groups=2)],
                  {"x": IMAGE}, lambda x: x,
                  constants={"s": CHANNEL_SCALE, "b": CHANNEL_BIAS}, opset=20),
            "GroupNormalization", "scale"),
    Refused(Graph("group_norm_groups_not_dividing",
                  [node("GroupNormalization", ["x", "s", "b"], ["y"], num_groups=3)],
                  {"x": IMAGE}, lambda x: x,
                  constants={"s": draw(3), "b": draw(3)}, opset=18), "GroupNormalization",
            "num_groups"),
    Graph("lp_normalization_l1_channels",
          [node("LpNormalization", ["x"], ["y"], axis=1, p=1)], {"x": IMAGE},
          lambda x: x / np.abs(x).sum(1, keepdims=True), opset=13),
    Graph("lp_normalization_l2_last_opset7",
          [node("LpNormalization", ["x"], ["y"])], {"x": IMAGE},
          lambda x: x / np.sqrt((x * x).sum(-1, keepdims=True)), opset=7),
    # Before opset 8 the variadic operators do not broadcast.
    Graph("sum_max_mean_opset7",
          [node("Sum", ["x", "x2"], ["s"]), node("Max", ["s", "x2"], ["m"]),
           node("Mean", ["m", "x", "x2"], ["y"])], {"x": IMAGE, "x2": IMAGE},
          lambda x, x2: (np.maximum(x + x2, x2) + x + x2) / 3, opset=7),
    Refused(Graph("sum_broadcasting_opset7", [node("Sum", ["x", "b"], ["y"])],
                  {"x": IMAGE, "b": (7,)}, lambda x, b: x + b, opset=7), "Sum", "broadcast"),
    Graph("prelu_opset7", [node("PRelu", ["x", "slope"], ["y"])], {"x": IMAGE},
          lambda x: np.where(x < 0, x * 0.3, x), constants={"slope": np.float32([0.3])},
          opset=7),
    Graph("batch_norm_opset7",
          [node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"], epsilon=1e-4)],
          {"x": IMAGE}, lambda x: batch_norm(x, *BN.values(), 1e-4), constants=BN, opset=7),
    Graph("batch_norm_not_spatial_opset7",
          [node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y"], spatial=0)],
          {"x": IMAGE}, lambda x: batch_norm(x, *BN_SPATIAL0.values()), constants=BN_SPATIAL0,
          opset=7),
    Refused(Graph("batch_norm_training_outputs_opset7",
                  [node("BatchNormalization", ["x", "s", "b", "m", "v"],
                        ["y", "mean", "var", "saved_mean", "saved_var"])],
                  {"x": IMAGE}, lambda x: (x, *[np.zeros(4)] * 4), constants=BN, opset=7),
            "BatchNormalization", "training"),
    Graph("dropout_ratio_mask_opset7",
          [node("Dropout", ["x"], ["y", "mask"], ratio=0.3)], {"x": IMAGE},
          lambda x: (x, np.ones_like(x)), opset=7),
    Graph("gemm_broadcast_opset7",
          [node("Gemm", ["a", "b", "c"], ["y"], alpha=0.5, beta=2.0, transB=1)],
          {"a": (3, 5)}, lambda a: 0.5 * a @ GEMM_B.T + 2.0 * GEMM_C,
          constants={"b": GEMM_B, "c": GEMM_C}, opset=7),
]


# ---- Windows, resampling and the image operators of later opsets.

X_RESIZE = (1, 2, 6, 7)


def resize_axes(name, inputs, constants, shape, scales, opset=18, **attributes):
    options = {"mode": attributes.get("mode", "nearest"),
               "transform": attributes.get("coordinate_transformation_mode", "half_pixel")}
    return Graph(name, [node("Resize", inputs, ["y"], **attributes)], {"x": X_RESIZE},
                 lambda x: ref.resize(x, shape, np.asarray(scales, np.float64), **options),
                 constants=constants, opset=opset, checked=False)


def _cubic(a, d):
    d = abs(d)
    if d <= 1:
        return (a + 2) * d ** 3 - (a + 3) * d ** 2 + 1
    return a * d ** 3 - 5 * a * d ** 2 + 8 * a * d - 4 * a if d < 2 else 0.0


def antialias_matrix(size_in, size_out, mode, exclude_outside, a):
    """Half-pixel weights of one shrunk axis: the kernel stretched by 1 / scale over the n input
    elements nearest each position (ties to the lower), edges repeated, weights summing to one."""
    scale = size_out / size_in
    matrix = np.zeros((size_out, size_in))
    for x in range(size_out):
        position = (x + 0.5) / scale - 0.5
        ratio = 1.0 if position.is_integer() else position - math.floor(position)
        start = math.floor((-1 if mode == "linear" else -2) / scale) + 1
        offsets = np.arange(start, 2 - start) - ratio
        weights = np.array([max(0.0, 1 - abs(d * scale)) if mode == "linear" else
                            _cubic(a, d * scale) for d in offsets])
        weights /= weights.sum()
        reach = math.ceil(len(weights) / 2)
        nearest = sorted(range(-reach, size_in + reach), key=lambda i: (abs(position - i), i))
        taps = sorted(nearest[:len(weights)])
        if exclude_outside:
            weights = np.where([0 <= i < size_in for i in taps], weights, 0)
            weights /= weights.sum()
        for i, w in zip(taps, weights):
            matrix[x, min(max(i, 0), size_in - 1)] += w
    return matrix


def antialiased(x, size, mode, exclude_outside=0, a=-0.75):
    rows = antialias_matrix(x.shape[2], size[0], mode, exclude_outside, a)
    columns = antialias_matrix(x.shape[3], size[1], mode, exclude_outside, a)
    return np.einsum("yh,nchw,xw->ncyx", rows, x, columns)


def max_pool_with_indices(x):
    values, indices = F.max_pool2d(t64(x), 3, 2, 1, return_indices=True)
    planes = np.arange(x.shape[0] * x.shape[1]).reshape(x.shape[:2] + (1, 1))
    return values.numpy(), planes * x.shape[2] * x.shape[3] + indices.numpy()


def window_sums(x, kernel, strides, pads, dilations=(1, 1), ceil=False):
    """The sum of each window of 2-D planes, zeros padded as (top, left, bottom, right)."""
    padded = F.pad(t64(x), [pads[1], pads[3], pads[0], pads[2]])
    if ceil:  # Windows that start inside reach past the end, where there is nothing.
        padded = F.pad(padded, [0, kernel[1], 0, kernel[0]])
        sums = F.avg_pool2d(padded, kernel, strides, divisor_override=1)
        rows = -(-(x.shape[2] + pads[0] + pads[2] - kernel[0]) // strides[0]) + 1
        columns = -(-(x.shape[3] + pads[1] + pads[3] - kernel[1]) // strides[1]) + 1
        return sums[:, :, :rows, :columns].numpy()
    ones = torch.ones((x.shape[1], 1) + tuple(kernel), dtype=torch.float64)
    return F.conv2d(padded, ones, stride=strides, dilation=dilations, groups=x.shape[1]).numpy()


def lp_pool(x, p, kernel, strides, pads, dilations=(1, 1), ceil=False):
    return window_sums(np.abs(x) ** p, kernel, strides, pads, dilations, ceil) ** (1 / p)


def col2im(x, image, block, strides, pads, dilations):
    return F.fold(t64(x), image, block, dilation=dilations, padding=pads, stride=strides).numpy()


def col2im_any(x, image, block, strides, pads, dilations):
    """Col2Im over any number of spatial axes: each column added into a padded image, then cut."""
    rank = len(image)
    padded = [extent + pads[d] + pads[rank + d] for d, extent in enumerate(image)]
    places = [(padded[d] - (block[d] - 1) * dilations[d] - 1) // strides[d] + 1
              for d in range(rank)]
    batch, channels = x.shape[0], x.shape[1] // math.prod(block)
    columns = x.astype(np.float64).reshape([batch, channels, *block, *places])
    result = np.zeros([batch, channels, *padded])
    for tap in np.ndindex(*block):
        for place in np.ndindex(*places):
            at = tuple(place[d] * strides[d] + tap[d] * dilations[d] for d in range(rank))
            result[(..., *at)] += columns[(..., *tap, *place)]
    return result[(..., *(slice(pads[d], pads[d] + image[d]) for d in range(rank)))]


def col2im_case(name, image, block, strides, pads, dilations, columns):
    return Graph(name,
                 [node("Col2Im", ["x", "image", "block"], ["y"], strides=strides, pads=pads,
                       dilations=dilations)], {"x": columns},
                 lambda x: col2im_any(x, image, block, strides, pads, dilations),
                 constants={"image": ints(*image), "block": ints(*block)}, opset=18,
                 checked=False)


COLUMNS = draw(2, 3 * 2 * 3, 3 * 6)  # Three channels, blocks of 2 x 3 at 3 x 6 places.
OFFSETS, MASK = draw(2, 2 * 2 * 9, 3, 4, scale=1.5), draw(2, 2 * 9, 3, 4)
DEFORM_W, DEFORM_B = draw(6, 2, 3, 3, scale=0.5), draw(6)
THETA_2D, THETA_3D = draw(2, 2, 3), draw(2, 3, 4)


def deform_conv(x, offsets, w, b, mask=None):
    return torchvision.ops.deform_conv2d(t64(x), t64(offsets), t64(w), t64(b), stride=(2, 1),
                                         padding=(1, 0), dilation=(1, 2),
                                         mask=None if mask is None else t64(mask)).numpy()


HEAVY = [
    resize_axes("resize_scales_axes_opset18", ["x", "", "scales"],
                {"scales": np.float32([1.5, 0.5])}, [1, 2, 9, 3], [1, 1, 1.5, 0.5],
                axes=[2, -1], mode="linear"),
    resize_axes("resize_sizes_axes_opset18", ["x", "", "", "sizes"], {"sizes": ints(3, 11)},
                [1, 2, 3, 11], [1, 1, 0.5, 11 / 7], axes=[2, 3], mode="linear"),
    # One scale for both axes: the smaller, 4 / 7, or the larger, 9 / 6.
    resize_axes("resize_not_larger_opset18", ["x", "", "", "sizes"], {"sizes": ints(9, 4)},
                [1, 2, 3, 4], [1, 1, 4 / 7, 4 / 7], axes=[2, 3],
                keep_aspect_ratio_policy="not_larger", mode="linear"),
    resize_axes("resize_not_smaller_opset18", ["x", "", "", "sizes"], {"sizes": ints(9, 4)},
                [1, 2, 9, 11], [1, 1, 1.5, 1.5], axes=[2, 3],
                keep_aspect_ratio_policy="not_smaller"),
    resize_axes("resize_half_pixel_symmetric_opset19", ["x", "", "scales"],
                {"scales": np.float32([1, 1, 1.7, 0.6])}, [1, 2, 10, 4], [1, 1, 1.7, 0.6],
                opset=19, mode="linear", coordinate_transformation_mode="half_pixel_symmetric"),
    resize_axes("resize_antialias_enlarging_opset18", ["x", "", "scales"],
                {"scales": np.float32([1, 1, 2, 1.5])}, [1, 2, 12, 10], [1, 1, 2, 1.5],
                mode="linear", antialias=1),
    Graph("resize_antialias_linear_opset18",
          [node("Resize", ["x", "", "", "sizes"], ["y"], mode="linear", antialias=1)],
          {"x": (1, 2, 13, 11)}, lambda x: antialiased(x, (5, 4), "linear"),
          constants={"sizes": ints(1, 2, 5, 4)}, opset=18, checked=False),
    Graph("resize_antialias_cubic_axes_opset18",
          [node("Resize", ["x", "", "", "sizes"], ["y"], mode="cubic", antialias=1, axes=[2, 3],
                cubic_coeff_a=-0.5)],
          {"x": (1, 2, 13, 11)}, lambda x: antialiased(x, (3, 7), "cubic", a=-0.5),
          constants={"sizes": ints(3, 7)}, opset=18, checked=False),
    # PyTorch's antialiasing renormalises over the taps inside the image.
    Graph("resize_antialias_exclude_outside_as_pytorch_opset18",
          [node("Resize", ["x", "", "", "sizes"], ["y"], mode="cubic", antialias=1,
                exclude_outside=1, cubic_coeff_a=-0.5)],
          {"x": (1, 2, 13, 11)},
          lambda x: F.interpolate(t64(x), size=(5, 4), mode="bicubic", antialias=True,
                                  align_corners=False).numpy(),
          constants={"sizes": ints(1, 2, 5, 4)}, opset=18, checked=False),
    Refused(resize_axes("resize_unknown_aspect_ratio_policy", ["x", "", "", "sizes"],
                        {"sizes": ints(3, 3)}, [1, 2, 3, 3], [1, 1, 0.5, 3 / 7], axes=[2, 3],
                        keep_aspect_ratio_policy="fit"), "Resize", "keep_aspect_ratio_policy"),
    Refused(resize_axes("resize_half_pixel_symmetric_before_opset19", ["x", "", "scales"],
                        {"scales": np.float32([1, 1, 2, 2])}, [1, 2, 12, 14], [1, 1, 2, 2],
                        coordinate_transformation_mode="half_pixel_symmetric"), "Resize",
            "opset 19"),
    Graph("upsample_scales_attribute_opset7",
          [node("Upsample", ["x"], ["y"], scales=[1.0, 1.0, 2.0, 3.0])], {"x": X_RESIZE},
          lambda x: x.repeat(2, 2).repeat(3, 3), opset=7),
    Graph("upsample_linear_attribute_opset8",
          [node("Upsample", ["x"], ["y"], scales=[1.0, 1.0, 2.5, 1.5], mode="linear")],
          {"x": X_RESIZE},
          lambda x: ref.resize(x, [1, 2, 15, 10], [1, 1, 2.5, 1.5], "linear", "asymmetric"),
          opset=8),
    Refused(Graph("upsample_after_opset9",
                  [node("Upsample", ["x", "scales"], ["y"])], {"x": X_RESIZE}, lambda x: x,
                  constants={"scales": np.float32([1, 1, 2, 2])}, opset=10, checked=False),
            "Upsample", "opset 10"),
    Graph("max_pool_indices_opset8",
          [node("MaxPool", ["x"], ["y", "i"], kernel_shape=[3, 3], strides=[2, 2],
                pads=[1, 1, 1, 1])], {"x": IMAGE}, max_pool_with_indices, opset=8),
    Graph("max_pool_opset7",
          [node("MaxPool", ["x"], ["y"], kernel_shape=[2, 3], strides=[2, 1])], {"x": IMAGE},
          lambda x: F.max_pool2d(t64(x), (2, 3), (2, 1)).numpy(), opset=7),
    Graph("average_pool_dilations_opset19",
          [node("AveragePool", ["x"], ["y"], kernel_shape=[2, 3], dilations=[2, 2],
                pads=[1, 0, 1, 2], count_include_pad=1)], {"x": IMAGE},
          lambda x: window_sums(x, (2, 3), (1, 1), (1, 0, 1, 2), (2, 2)) / 6, opset=19,
          checked=False),
    Refused(Graph("average_pool_dilations_before_opset19",
                  [node("AveragePool", ["x"], ["y"], kernel_shape=[2, 2], dilations=[2, 2])],
                  {"x": IMAGE}, lambda x: x, opset=18, checked=False), "AveragePool",
            "dilations"),
    Graph("lp_pool_p2_pads", [node("LpPool", ["x"], ["y"], kernel_shape=[3, 2], strides=[2, 2],
                                   pads=[1, 0, 1, 1])],
          {"x": IMAGE}, lambda x: lp_pool(x, 2, (3, 2), (2, 2), (1, 0, 1, 1)), opset=11),
    Graph("lp_pool_p3_dilations_opset18",
          [node("LpPool", ["x"], ["y"], kernel_shape=[2, 2], p=3, dilations=[2, 3])],
          {"x": IMAGE}, lambda x: lp_pool(x, 3, (2, 2), (1, 1), (0, 0, 0, 0), (2, 3)),
          opset=18, checked=False),
    Graph("lp_pool_ceil_opset18",
          [node("LpPool", ["x"], ["y"], kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1)],
          {"x": IMAGE}, lambda x: lp_pool(x, 2, (2, 2), (2, 2), (0, 0, 0, 0), ceil=True),
          opset=18, checked=False),
    Refused(Graph("lp_pool_ceil_before_opset18",
                  [node("LpPool", ["x"], ["y"], kernel_shape=[2, 2], ceil_mode=1)], {"x": IMAGE},
                  lambda x: x, opset=17, checked=False), "LpPool", "ceil_mode"),
    Graph("global_lp_pool_p1", [node("GlobalLpPool", ["x"], ["y"], p=1)], {"x": IMAGE},
          lambda x: np.abs(x).sum((2, 3), keepdims=True), opset=13),
    Graph("col2im_strides_pads_dilations_opset18",
          [node("Col2Im", ["x", "image", "block"], ["y"], strides=[2, 1], pads=[1, 2, 1, 2],
                dilations=[1, 2])], {"x": COLUMNS},
          lambda x: col2im(x, (5, 6), (2, 3), (2, 1), (1, 2), (1, 2)),
          constants={"image": ints(5, 6), "block": ints(2, 3)}, opset=18, checked=False),
    # One axis, where the blocks overlap and reach into both pads, and three, with a block that
    # spans the whole of one axis.
    col2im_case("col2im_one_axis_opset18", [10], [3], [2], [1, 2], [2], (1, 2 * 3, 5)),
    col2im_case("col2im_three_axes_opset18", [3, 4, 3], [2, 2, 2], [1, 2, 1], [0, 1, 0, 1, 0, 0],
                [1, 1, 2], (2, 2 * 8, 3 * 2 * 1)),
    Refused(Graph("col2im_columns_not_matching",
                  [node("Col2Im", ["x", "image", "block"], ["y"])], {"x": COLUMNS},
                  lambda x: x, constants={"image": ints(5, 5), "block": ints(2, 3)}, opset=18,
                  checked=False), "Col2Im", "columns"),
    Graph("deform_conv_groups_opset19",
          [node("DeformConv", ["x", "w", "offset", "b"], ["y"], group=2, offset_group=2,
                strides=[2, 1], pads=[1, 0, 1, 0], dilations=[1, 2])],
          {"x": (2, 4, 5, 8)},
          lambda x: deform_conv(x, OFFSETS, DEFORM_W, DEFORM_B),
          constants={"w": DEFORM_W, "offset": OFFSETS, "b": DEFORM_B}, opset=19, checked=False),
    Graph("deform_conv_mask_offsets_at_run_opset19",
          [node("DeformConv", ["x", "w", "offset", "b", "mask"], ["y"], group=2, offset_group=2,
                strides=[2, 1], pads=[1, 0, 1, 0], dilations=[1, 2])],
          {"x": (2, 4, 5, 8), "offset": OFFSETS, "mask": MASK},
          lambda x, offsets, mask: deform_conv(x, offsets, DEFORM_W, DEFORM_B, mask),
          constants={"w": DEFORM_W, "b": DEFORM_B}, opset=19, checked=False),
    *[Refused(Graph(f"deform_conv_{name}", [node("DeformConv", ["x", "w", "offset"], ["y"])],
                    {"x": shape}, lambda x: x, constants={"w": w, "offset": offset}, opset=19,
                    checked=False), "DeformConv", words)
      for name, shape, w, offset, words in [
          ("offsets_of_another_shape", (1, 2, 5, 5), draw(3, 2, 3, 3), draw(1, 9, 3, 3),
           "offset"),
          ("of_volumes", (1, 2, 4, 4, 4), draw(3, 2, 3, 3, 3), draw(1, 54, 2, 2, 2), "images")]],
    Refused(Graph("affine_grid_theta_for_volumes",
                  [node("AffineGrid", ["theta", "size"], ["grid"])], {"theta": THETA_2D},
                  lambda theta: theta, constants={"size": ints(2, 1, 3, 4, 2)}, opset=20,
                  checked=False), "AffineGrid", "theta"),
    Graph("affine_grid_2d_opset20", [node("AffineGrid", ["theta", "size"], ["grid"])],
          {"theta": THETA_2D},
          lambda theta: F.affine_grid(t64(theta), (2, 3, 4, 5), align_corners=False).numpy(),
          constants={"size": ints(2, 3, 4, 5)}, opset=20, checked=False),
    Graph("affine_grid_3d_align_corners_opset20",
          [node("AffineGrid", ["theta", "size"], ["grid"], align_corners=1)],
          {"theta": THETA_3D},
          lambda theta: F.affine_grid(t64(theta), (2, 1, 3, 4, 2), align_corners=True).numpy(),
          constants={"size": ints(2, 1, 3, 4, 2)}, opset=20, checked=False),
]

NETWORKS = [
    Converted("resnet18_opset7", classifier("resnet18", 64), [(1, 3, 64, 64)], 9, target=7),
    Converted("mobilenet_v2_opset8", classifier("mobilenet_v2", 64), [(1, 3, 64, 64)], 9,
              target=8),
]

CASES = STRUCTURAL + ELEMENTWISE + HEAVY + NETWORKS
