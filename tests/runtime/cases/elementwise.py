"""Cases of the element-wise operators, reductions and normalisations.

PyTorch exports the operators it writes; graphs of onnx.helper nodes with numpy references cover
the attributes, types and forms that it never writes. Integer and Boolean operands come from a
Cast of an input whose values are exact.
"""

import numpy as np
import torch
import torch.nn.functional as F
from onnx import TensorProto, helper

from case_library import Graph, Module, Refused

IMAGE = (2, 3, 5, 7)
CHANNEL = (1, 3, 1, 1)


class Apply(torch.nn.Module):
    """A module that applies one function, for the operators that PyTorch writes for one call."""

    def __init__(self, function):
        super().__init__()
        self.function = function

    def forward(self, *inputs):
        return self.function(*inputs)


def traced(name, function, inputs=(IMAGE,), opset=None):
    return Module(name, Apply(function), list(inputs), opset)


def node(op, inputs, outputs=("y",), **attributes):
    return helper.make_node(op, list(inputs), list(outputs), **attributes)


def as_int(name, source="x"):
    return node("Cast", [source], [name], to=TensorProto.INT64)


def statistics(layer):
    """A normalisation layer in eval mode with statistics and affine weights drawn at random."""
    with torch.no_grad():
        for name, buffer in layer.named_buffers():
            if name == "running_mean":
                buffer.normal_()
            elif name == "running_var":
                buffer.uniform_(0.5, 2)
        for parameter in layer.parameters():
            parameter.normal_()
    return layer.eval()


class SumNorm(torch.nn.Module):
    """A layer normalisation of a sum, as a residual block ends."""

    def __init__(self, width):
        super().__init__()
        self.norm = statistics(torch.nn.LayerNorm(width))

    def forward(self, a, b):
        return self.norm(a + b)


def layer_norm(x, scale, bias, axis):
    axes = tuple(range(axis, x.ndim))
    mean = x.mean(axes, keepdims=True)
    inverse = 1 / np.sqrt(x.var(axes, keepdims=True) + 1e-5)
    return (x - mean) * inverse * scale + bias, mean, inverse


def softmax(x, axis):
    e = np.exp(x - x.max(axis, keepdims=True))
    return e / e.sum(axis, keepdims=True)


def cumsum(x, axis, exclusive, reverse):
    x = np.flip(x, axis) if reverse else x
    result = np.cumsum(x, axis) - (x if exclusive else 0)
    return np.flip(result, axis) if reverse else result


def integer_division(a, b, function):
    """function(a, b) where b is not zero, and zero where it is."""
    return np.where(b == 0, 0, function(a, np.where(b == 0, 1, b)))


HALVES = np.array([[-2.5, -1.5, -0.5, 0.5, 1.5, 2.5, 3.5], [0.49, -0.51, 4.5, -3.5, 7, 0, 1e7]])
INTEGERS = np.array([[7, -7, 7, -7, 0, 9, -9], [5, 3, -2, 1, 6, -6, 4]])
DIVISORS = np.array([3, 3, -3, -3, 3, 0, 2], np.int64)
TIES = np.array([[1, 3, 3, 0, 3], [2, 2, -1, 2, 0], [-4, -4, -4, -4, -4]])
EXPONENTS = np.array([2, 3, 1, 0, 1, 2, 3], np.int64)
LAYER_SCALE = np.linspace(-1, 1, 35, dtype=np.float32).reshape(1, 5, 7)

ACTIVATIONS = [
    ("relu", F.relu),
    ("leaky_relu", lambda x: F.leaky_relu(x, 0.2)),
    ("elu", lambda x: F.elu(x, 0.7)),
    ("selu", F.selu),
    ("celu", lambda x: F.celu(x, 1.5)),
    ("sigmoid", torch.sigmoid),
    ("hardsigmoid", F.hardsigmoid),
    ("hardswish", F.hardswish),
    ("tanh", torch.tanh),
    ("gelu", F.gelu),
    ("softplus", F.softplus),
    ("exp", torch.exp),
    ("log", lambda x: torch.log(x.abs() + 0.1)),
    ("sqrt", lambda x: torch.sqrt(x.abs())),
    ("reciprocal", lambda x: torch.reciprocal(x.abs() + 0.5)),
    ("neg", torch.neg),
    ("abs", torch.abs),
    ("sign", torch.sign),
    ("sin_cos", lambda x: torch.sin(x) * torch.cos(x)),
    ("floor_ceil", lambda x: torch.floor(x * 3) + torch.ceil(x * 3) * 10),
    ("clamp", lambda x: x.clamp(-0.5, 0.7)),
    ("clamp_below", lambda x: x.clamp(min=0.2)),
    ("prelu", statistics(torch.nn.PReLU(3))),
]

CASES = [
    *[traced(f"activation_{name}", function) for name, function in ACTIVATIONS],
    traced("hardswish_opset13", F.hardswish, opset=13),
    traced("clamp_attributes_opset9", lambda x: x.clamp(-0.5, 0.7), opset=9),
    traced("round_half_to_even", torch.round, [HALVES]),
    traced("tanh_of_small_values", lambda x: torch.tanh(x * 1e-3)),
    Graph("clip_int64_bounds",
          [as_int("i"), node("Clip", ["i", "low", "high"])], {"x": INTEGERS},
          lambda x: np.clip(x, -3, 4),
          constants={"low": np.int64(-3), "high": np.int64(4)}, opset=13),

    # Broadcasting arithmetic, as the issue found it wrong and as networks write it.
    Module("constant_divided_by_tensor", Apply(lambda x: torch.full_like(x, 2.0) / x), [IMAGE]),
    traced("channel_mean_divided_by_tensor", lambda x: x.mean((2, 3), keepdim=True) / x),
    traced("plus_channel_mean", lambda x: x + x.mean(1, keepdim=True)),
    traced("times_channel", lambda x, c: x * c, [IMAGE, CHANNEL]),
    traced("outer_sum_minus_scalar", lambda a, b: a + b - 0.5, [(2, 1, 5, 1), (1, 3, 1, 7)]),
    traced("divided_by_row", lambda x, r: x / r, [IMAGE, (7,)]),
    traced("power_of_scalar", lambda x: x.abs() ** 1.7 + x ** 2 + torch.pow(2.0, x)),
    traced("maximum_minimum", lambda x, c: torch.maximum(x, c) + torch.minimum(x, c) * 10,
           [IMAGE, CHANNEL]),
    Graph("sum_mean_max_min_of_three",
          [node(op, ["a", "b", "c"], [op.lower()]) for op in ("Sum", "Mean", "Max", "Min")],
          {"a": IMAGE, "b": (3, 1, 1), "c": (7,)},
          lambda a, b, c: (a + b + c, (a + b + c) / 3, np.maximum(np.maximum(a, b), c),
                           np.minimum(np.minimum(a, b), c))),
    Graph("integer_division_and_remainders",
          [as_int("i"), node("Div", ["i", "d"], ["q"]), node("Mod", ["i", "d"], ["m"]),
           node("Mod", ["i", "d"], ["f"], fmod=1)],
          {"x": INTEGERS},
          lambda x: (integer_division(x, DIVISORS, lambda a, b: np.trunc(a / b)),
                     integer_division(x, DIVISORS, np.mod), integer_division(x, DIVISORS, np.fmod)),
          constants={"d": DIVISORS}, opset=13),
    Graph("integer_powers",
          [as_int("i"), node("Pow", ["i", "e"], ["p"]), node("Pow", ["x", "e"], ["q"])],
          {"x": INTEGERS}, lambda x: (x ** EXPONENTS, x ** EXPONENTS),
          constants={"e": EXPONENTS}, opset=15),
    Graph("float_remainder",
          [node("Mod", ["x", "d"], fmod=1)], {"x": IMAGE},
          lambda x: np.fmod(x, 0.3), constants={"d": np.float32(0.3)}, opset=13),

    # Comparisons and logic give BOOL, which reaches the caller as 0 and 1.
    traced("greater_than_zero", lambda x: x > 0),
    traced("argmax_equals_one", lambda x: x.argmax(1) == 1),
    traced("comparisons", lambda x, y: torch.stack([x < y, x.round() == y.round(), x >= y, x <= y]),
           [IMAGE, CHANNEL]),
    traced("logic", lambda x, y: torch.stack([
        (x > 0) & (y < 0), (x > 0) | (y < 0), torch.logical_xor(x > 0, y < 0), ~(x > 0)]),
        [IMAGE, CHANNEL]),
    traced("where_broadcast", lambda x, c: torch.where(x > 0, c, 0.1 * x), [IMAGE, CHANNEL]),
    Graph("integer_comparison_and_where",
          [as_int("i"), node("Greater", ["i", "zero"], ["g"]), node("Where", ["g", "i", "d"])],
          {"x": INTEGERS}, lambda x: np.where(x > 0, x, DIVISORS),
          constants={"zero": np.int64(0), "d": DIVISORS}, opset=16),

    # Softmax coerces to rows from the axis on before opset 13, and uses one axis from it on.
    traced("softmax_channels_opset11", lambda x: F.softmax(x, 1), opset=11),
    traced("softmax_channels_opset13", lambda x: F.softmax(x, 1), opset=13),
    traced("log_softmax_last_opset11", lambda x: F.log_softmax(x, -1), opset=11),
    traced("log_softmax_channels_opset13", lambda x: F.log_softmax(x * 30, 1), opset=13),
    # Rows of over a thousand values, a partial vector at the end, over a wide range.
    Graph("softmax_long_rows_opset13",
          [node("Mul", ["x", "c"], ["s"]), node("Softmax", ["s"], axis=-1)], {"x": (3, 1003)},
          lambda x: softmax(x * 20, -1), constants={"c": np.float32(20)}, opset=13),
    Graph("softmax_whole_rows_opset11", [node("Softmax", ["x"], axis=1)], {"x": IMAGE},
          lambda x: softmax(x.reshape(2, -1), 1).reshape(IMAGE), opset=11),

    # Reductions.
    traced("sum_over_axis", lambda x: x.sum(1)),
    traced("sum_over_axis_opset11", lambda x: x.sum(1), opset=11),
    traced("mean_of_all", lambda x: x.mean((0, 1, 2, 3), keepdim=True)),
    traced("amax_amin", lambda x: x.amax((2, 3)) + x.amin(1).sum((1, 2), keepdim=True)),
    traced("max_with_index", lambda x: x.max(1)),
    traced("argmin_keepdim", lambda x: x.argmin(2, keepdim=True)),
    traced("normalize_last_axis", lambda x: F.normalize(x, dim=-1)),
    traced("logsumexp_and_prod",
           lambda x: torch.logsumexp(x * 40, 1) + x.prod(2).sum(1, keepdim=True)),
    Graph("reduce_sum_without_axes_is_identity",
          [node("ReduceSum", ["x"], noop_with_empty_axes=1)], {"x": IMAGE}, lambda x: x),
    Graph("reduce_sum_empty_axes_reduces_all",
          [node("ReduceSum", ["x", "axes"])], {"x": IMAGE}, lambda x: x.sum(keepdims=True),
          constants={"axes": np.zeros(0, np.int64)}),
    Graph("reduce_l1_l2_sum_square_log_sum",
          [node("ReduceL1", ["x"], ["l1"], axes=[0, 2]), node("ReduceL2", ["x"], ["l2"], axes=[-1]),
           node("ReduceSumSquare", ["x"], ["s"], axes=[1, 3], keepdims=0),
           node("Abs", ["x"], ["p"]), node("ReduceLogSum", ["p"], ["ls"], axes=[1])],
          {"x": IMAGE}, lambda x: (np.abs(x).sum((0, 2), keepdims=True),
                                  np.sqrt((x * x).sum(-1, keepdims=True)), (x * x).sum((1, 3)),
                                  np.log(np.abs(x).sum(1, keepdims=True))),
          opset=13),
    Graph("integer_reductions",
          [as_int("i"), node("ReduceSum", ["i", "one"], ["s"]),
           node("ReduceMax", ["i"], ["m"], axes=[0]),
           node("ReduceMin", ["i"], ["n"], axes=[1]),
           node("ReduceMean", ["i"], ["a"], axes=[1], keepdims=0)],
          {"x": INTEGERS}, lambda x: (x.sum(1, keepdims=True), x.max(0, keepdims=True),
                                      x.min(1, keepdims=True), np.trunc(x.sum(1) / 7)),
          constants={"one": np.array([1], np.int64)}, opset=13),
    Graph("argmax_argmin_last_of_ties",
          [node("ArgMax", ["x"], ["a"], axis=1, select_last_index=1),
           node("ArgMin", ["x"], ["b"], axis=0, keepdims=0, select_last_index=1),
           node("ArgMax", ["x"], ["c"], axis=-1, keepdims=0)],
          {"x": TIES}, lambda x: (4 - np.flip(x, 1).argmax(1)[:, None], 2 - np.flip(x, 0).argmin(0),
                                  x.argmax(-1)), opset=12),

    # CumSum along any axis.
    traced("cumsum_down_rows", lambda x: torch.cumsum(x, 0), [(5, 7)]),
    traced("cumsum_across_channels", lambda x: torch.cumsum(x, 1)),
    *[Graph(f"cumsum_axis{axis % 4}_exclusive{exclusive}_reverse{reverse}",
            [node("CumSum", ["x", "axis"], exclusive=exclusive, reverse=reverse)], {"x": IMAGE},
            lambda x, a=axis, e=exclusive, r=reverse: cumsum(x, a, e, r),
            constants={"axis": np.int64(axis)}, opset=14)
      for axis, exclusive, reverse in [(2, 1, 0), (-1, 0, 1), (1, 1, 1)]],
    Graph("cumsum_integers", [as_int("i"), node("CumSum", ["i", "axis"])], {"x": INTEGERS},
          lambda x: np.cumsum(x, 1), constants={"axis": np.array([1], np.int32)}, opset=14),

    # Normalisations.
    Module("batch_norm_2d", statistics(torch.nn.BatchNorm2d(3)), [IMAGE]),
    Module("batch_norm_2d_opset9", statistics(torch.nn.BatchNorm2d(3)), [IMAGE], opset=9),
    Module("batch_norm_1d", statistics(torch.nn.BatchNorm1d(3)), [(4, 3)]),
    Module("instance_norm", statistics(torch.nn.InstanceNorm2d(3, affine=True)), [IMAGE]),
    Module("group_norm", statistics(torch.nn.GroupNorm(2, 4)), [(2, 4, 3, 5)]),
    Module("layer_norm_opset17", statistics(torch.nn.LayerNorm(7)), [IMAGE], opset=17),
    Module("layer_norm_two_axes_opset17", statistics(torch.nn.LayerNorm((5, 7))), [IMAGE],
           opset=17),
    Module("layer_norm_opset13", statistics(torch.nn.LayerNorm(7)), [IMAGE], opset=13),
    # Written out before opset 17, a normalisation takes in the sum before it.
    Module("layer_norm_of_a_sum_opset13", SumNorm(7), [IMAGE, IMAGE], opset=13),
    Module("layer_norm_of_a_broadcast_sum_opset13", SumNorm(7), [IMAGE, (3, 1, 7)], opset=13),
    Graph("layer_norm_statistics",
          [node("LayerNormalization", ["x", "scale", "bias"], ["y", "mean", "inverse"], axis=1)],
          {"x": IMAGE}, lambda x: layer_norm(x, LAYER_SCALE, 0.5, 1),
          constants={"scale": LAYER_SCALE, "bias": np.float32(0.5)}),
    # Values whose squared differences from the mean are beyond the largest float.
    Graph("layer_norm_of_values_whose_squares_exceed_floats",
          [node("LayerNormalization", ["x", "scale"], ["y"], axis=-1)],
          {"x": (np.random.default_rng(4).standard_normal((3, 9)) * 1e20).astype(np.float32)},
          lambda x: layer_norm(x, np.ones(9), 0, 1)[0],
          constants={"scale": np.ones(9, np.float32)}),

    # Refused by name.
    Refused(Graph("batch_norm_training",
                  [node("BatchNormalization", ["x", "s", "b", "m", "v"], ["y", "rm", "rv"],
                        name="bn", training_mode=1)],
                  {"x": IMAGE}, lambda x: (x, np.zeros(3), np.zeros(3)),
                  constants={k: np.ones(3, np.float32) for k in "sbmv"}, opset=15),
            "BatchNormalization", "training"),
    Refused(Graph("layer_norm_half_statistics",
                  [node("LayerNormalization", ["x", "s"], name="ln", stash_type=16)], {"x": IMAGE},
                  lambda x: x, constants={"s": np.ones(7, np.float32)}),
            "LayerNormalization", "stash_type"),
    Refused(Graph("reduce_sum_axes_at_run",
                  [as_int("axes", "a"), node("ReduceSum", ["x", "axes"], name="sum")],
                  {"x": IMAGE, "a": np.array([1], np.float32)},
                  lambda x, a: x.sum(1, keepdims=True), opset=13),
            "ReduceSum", "known"),
    Refused(Graph("where_of_floats", [node("Where", ["x", "x", "x"], name="choose")], {"x": IMAGE},
                  lambda x: x),
            "Where", "condition"),
]
