"""Cases of the operators that move, join, reshape, cast and produce values.

PyTorch writes most of them; each such idiom is exported as users export it, at the exporter's
default opset and at the older opsets where the operator took attributes instead of inputs. The
forms and values that PyTorch never writes are small graphs checked against numpy. Graph
inputs are floats, so integer paths start with a Cast inside the graph.
"""

import numpy as np
import torch
import torch.nn.functional as F
from onnx import TensorProto, helper

from case_library import Graph, Module, Refused

INT64_MAX = np.iinfo(np.int64).max
INT64_MIN = np.iinfo(np.int64).min


class Lambda(torch.nn.Module):
    """A module for one expression, so that the table reads as the idioms it exports."""

    def __init__(self, function):
        super().__init__()
        self.function = function

    def forward(self, *inputs):
        return self.function(*inputs)


def torch_case(name, function, inputs, opset=None):
    return Module(name, Lambda(function), inputs, opset)


def node(op, inputs, outputs, **attributes):
    return helper.make_node(op, inputs, outputs, **attributes)


def ints(*values):
    return np.array(values, np.int64)


def wrapped(values, bits, signed):
    """Truncation toward zero, then the low `bits` bits, as signed or unsigned."""
    whole = np.trunc(values).astype(np.int64)
    low = whole & ((1 << bits) - 1) if bits < 64 else whole
    if signed and bits < 64:
        low = np.where(low >= 1 << (bits - 1), low - (1 << bits), low)
    return low


def pad_reference(x, pads, mode, value=0.0):
    """numpy's pad, after cropping the axes whose pads are negative."""
    rank = x.ndim
    begins, ends = pads[:rank], pads[rank:]
    cropped = x[tuple(slice(max(0, -b), x.shape[d] - max(0, -e))
                      for d, (b, e) in enumerate(zip(begins, ends)))]
    widths = [(max(0, b), max(0, e)) for b, e in zip(begins, ends)]
    if mode == "constant":
        return np.pad(cropped, widths, mode, constant_values=value)
    return np.pad(cropped, widths, mode)


def depth_to_space(x, block, mode):
    n, c, h, w = x.shape
    if mode == "DCR":
        view = x.reshape(n, block, block, c // block ** 2, h, w).transpose(0, 3, 4, 1, 5, 2)
    else:
        view = x.reshape(n, c // block ** 2, block, block, h, w).transpose(0, 1, 4, 2, 5, 3)
    return view.reshape(n, c // block ** 2, h * block, w * block)


def space_to_depth(x, block):
    n, c, h, w = x.shape
    view = x.reshape(n, c, h // block, block, w // block, block).transpose(0, 3, 5, 1, 2, 4)
    return view.reshape(n, c * block ** 2, h // block, w // block)


# Each case below compares every output against its own largest magnitude, so values of one
# scale go to one output.
TRUNCATED = np.array([0.4, -0.6, 1.5, -1.5, 2.7, -2.7, -0.99, 0.0], np.float32)
# Values that wrap in every narrow integer type.
WRAPPING = np.array([127.9, 128.2, -128.5, -129.0, 255.9, 256.0, 300.7, -300.7, 40000.3,
                     -40000.3, 65535.9, 65536.5, 2.5e9, -2.5e9, 5e9, -5e9], np.float32)
NARROW = [(TensorProto.INT8, 8, True), (TensorProto.UINT8, 8, False),
          (TensorProto.INT16, 16, True), (TensorProto.UINT16, 16, False),
          (TensorProto.INT32, 32, True), (TensorProto.UINT32, 32, False)]
# Ties of half precision near 1 and near 4096, and its overflow past 65504.
HALF_NEAR_ONE = np.array([1 + 2 ** -11, 1 + 3 * 2 ** -11, -(1 + 2 ** -11), 1.0001], np.float32)
HALF_NEAR_4096 = np.array([2049, 2051, 4098, 4102, -4102], np.float32)
HALF_OVERFLOW = np.array([65519, 65520, -65520, 1e6], np.float32)
BFLOAT_NEAR_ONE = np.array([1 + 2 ** -8, 1 + 3 * 2 ** -8, -(1 + 2 ** -8), 1.001], np.float32)
SPECIAL_VALUES = np.array([np.nan, np.inf, -np.inf, 1e30, -1e30, 3.0], np.float32)


def bfloat16(x):
    bits = x.astype(np.float32).view(np.uint32).astype(np.uint64)
    rounded = (bits + 0x7FFF + ((bits >> 16) & 1)) & 0xFFFF0000
    return rounded.astype(np.uint32).view(np.float32)


def casts(name, rows, integers=False):
    """Casts each input to its row's type: (values, target type, reference of the values).

    With `integers` each input is first truncated to INT64, so that the casts start from there.
    """
    nodes = []
    inputs = {}
    for i, (values, to, _) in enumerate(rows):
        inputs[f"x{i}"] = values
        source = f"x{i}"
        if integers:
            nodes.append(node("Cast", [source], [f"whole{i}"], to=TensorProto.INT64))
            source = f"whole{i}"
        nodes.append(node("Cast", [source], [f"y{i}"], to=to))
    references = [reference for _, _, reference in rows]
    return Graph(name, nodes, inputs,
                 lambda *xs: tuple(reference(x) for reference, x in zip(references, xs)),
                 opset=13)


def wrapping_rows():
    return [(WRAPPING, to, lambda x, b=bits, s=signed: wrapped(x, b, s))
            for to, bits, signed in NARROW]


CASES = [
    # ---- Concat, Split, Slice: joins and cuts, as torch writes them.
    Module("concat_channels", Lambda(lambda a, b: torch.cat([a, b], 1)),
           [(1, 2, 3, 4), (1, 5, 3, 4)]),
    torch_case("cat_three_on_last_axis", lambda a, b, c: torch.cat([a, b, c], -1),
               [(2, 3, 4), (2, 3, 1), (2, 3, 5)]),
    # Uneven chunks go through Shape, Gather and integer arithmetic folded at load, then Slice.
    torch_case("chunk_uneven_channels", lambda x: x.chunk(3, 1), [(1, 7, 2, 3)]),
    torch_case("split_sizes", lambda x: torch.split(x, [1, 3, 2], 1), [(2, 6, 5)]),
    torch_case("split_sizes_opset11", lambda x: torch.split(x, [1, 3, 2], 1), [(2, 6, 5)], 11),
    torch_case("unbind_channels", lambda x: x.unbind(1), [(2, 3, 4)]),
    # The empty part is a constant, and the part after it still runs.
    Graph("split_with_an_empty_first_part", [node("Split", ["x", "split"], ["e", "y"], axis=0)],
          {"x": (2, 3)}, lambda x: x, constants={"split": ints(0, 2)}, outputs=["y"], opset=13),
    torch_case("narrow_opset9", lambda x: x.narrow(2, 1, 3), [(1, 2, 6, 4)], 9),
    torch_case("every_second_column", lambda x: x[..., 1::2], [(2, 3, 9)]),
    torch_case("flip_width", lambda x: x.flip(3), [(1, 2, 3, 5)]),
    Graph("slice_negative_steps_and_clamped_bounds",
          [node("Slice", ["x", "starts", "ends", "axes", "steps"], ["y"])], {"x": (5, 6, 7)},
          lambda x: x[INT64_MAX:INT64_MIN:-1, -2:-7:-2, 1:1000:3],
          constants={"starts": ints(INT64_MAX, -2, 1), "ends": ints(INT64_MIN, -7, 1000),
                     "axes": ints(0, -2, 2), "steps": ints(-1, -2, 3)}, opset=10),
    Graph("slice_default_axes_and_steps", [node("Slice", ["x", "starts", "ends"], ["y"])],
          {"x": (4, 5)}, lambda x: x[-3:, 1:-1],
          constants={"starts": ints(-3, 1), "ends": ints(INT64_MAX, -1)}, opset=13),
    Refused(Graph("slice_computed_bounds",
                  [node("Cast", ["x"], ["ends"], to=TensorProto.INT64),
                   node("Slice", ["x", "starts", "ends"], ["y"], name="cut")],
                  {"x": (3,)}, lambda x: x, constants={"starts": ints(0)}), "Slice",
            "not known"),

    # ---- Gather: constant indices as torch writes them, and computed ones.
    torch_case("index_select_channels",
               lambda x: torch.index_select(x, 1, torch.tensor([3, 0, 3])), [(2, 4, 3)]),
    torch_case("last_channel", lambda x: x[:, -1], [(2, 4, 3)]),
    Graph("gather_matrix_of_negative_indices", [node("Gather", ["x", "i"], ["y"], axis=-1)],
          {"x": (2, 3, 5)}, lambda x: np.take(x, [[0, -1], [-5, 2]], -1),
          constants={"i": ints([0, -1], [-5, 2])}),
    # The indices exist only at run time; -1 counts from the end.
    Graph("gather_computed_indices",
          [node("Cast", ["at"], ["i"], to=TensorProto.INT64),
           node("Gather", ["x", "i"], ["y"], axis=0)],
          {"x": (4, 3), "at": np.array([2.0, -1.0, 0.0, 2.0])},
          lambda x, at: np.take(x, at.astype(np.int64), 0), opset=11),
    Graph("gather_integer_rows",
          [node("Cast", ["x"], ["whole"], to=TensorProto.INT64),
           node("Gather", ["whole", "i"], ["y"], axis=1)],
          {"x": np.arange(-6, 6, dtype=np.float32).reshape(3, 4) * 2.5},
          lambda x: np.take(np.trunc(x).astype(np.int64), [3, 1], 1), constants={"i": ints(3, 1)}),
    Refused(Graph("gather_index_out_of_range", [node("Gather", ["x", "i"], ["y"], name="pick")],
                  {"x": (2, 3)}, lambda x: x, constants={"i": ints(3)}), "Gather", "outside"),

    # ---- New shapes over the same values. The outputs' values do not show their shapes, so a
    # transpose after each new shape does.
    torch_case("view_batch_rows", lambda x: x.view(x.size(0), -1).t(), [(2, 3, 4)]),
    torch_case("flatten_from_channels", lambda x: torch.flatten(x, 1).t(), [(2, 3, 2, 2)]),
    torch_case("squeeze_unsqueeze_opset11", lambda x: x.squeeze(0).unsqueeze(-1).transpose(0, 1),
               [(1, 3, 4)], 11),
    torch_case("squeeze_unsqueeze", lambda x: x.squeeze(0).unsqueeze(-1).transpose(0, 1),
               [(1, 3, 4)]),
    Graph("squeeze_every_single_extent",
          [node("Squeeze", ["x"], ["s"]), node("Transpose", ["s"], ["y"], perm=[1, 0])],
          {"x": (1, 3, 1, 2)}, lambda x: x.reshape(3, 2).T),
    Graph("unsqueeze_axes_out_of_order",
          [node("Unsqueeze", ["x", "axes"], ["u"]),
           node("Transpose", ["u"], ["y"], perm=[0, 2, 1, 3])],
          {"x": (3, 2)}, lambda x: x.reshape(1, 3, 2, 1).transpose(0, 2, 1, 3),
          constants={"axes": ints(-1, 0)}),
    Graph("reshape_keeps_zero_and_infers",
          [node("Reshape", ["x", "shape"], ["r"]), node("Transpose", ["r"], ["y"], perm=[0, 2, 1])],
          {"x": (2, 3, 4)}, lambda x: x.reshape(2, 4, 3).transpose(0, 2, 1),
          constants={"shape": ints(0, -1, 3)}, opset=14),
    Refused(Graph("reshape_allowzero_infers_from_zero",
                  [node("Reshape", ["x", "shape"], ["y"], allowzero=1)], {"x": (2, 3)},
                  lambda x: x, constants={"shape": ints(0, -1)}, opset=14), "Reshape", "-1"),
    Graph("flatten_axes_zero_and_negative",
          [node("Flatten", ["x"], ["f0"], axis=0), node("Flatten", ["x"], ["f1"], axis=-1),
           node("Transpose", ["f0"], ["y0"]), node("Transpose", ["f1"], ["y1"])],
          {"x": (2, 3, 4)}, lambda x: (x.reshape(1, 24).T, x.reshape(6, 4).T), opset=11),
    # Nodes whose results reach no output: an operator that the runtime lacks, a chain, and a node
    # that reads an output. None of them may refuse the graph or run.
    Graph("dead_branches",
          [node("Relu", ["x"], ["y"]), node("NonZero", ["x"], ["where"]),
           node("Exp", ["x"], ["e"]), node("Reshape", ["e", "wrong"], ["r"]),
           node("Neg", ["y"], ["n"])],
          {"x": (2, 3)}, lambda x: np.maximum(x, 0), constants={"wrong": ints(7, 5)},
          outputs=["y"]),
    Graph("identity_and_inference_dropout",
          [node("Identity", ["x"], ["a"]),
           node("Dropout", ["a", "ratio", "training"], ["y", "mask"])],
          {"x": (2, 3)}, lambda x: (x, np.ones(x.shape, bool)),
          constants={"ratio": np.array(0.3, np.float32), "training": np.array(False)}, opset=13),
    Graph("dropout_opset9_mask_of_floats", [node("Dropout", ["x"], ["y", "mask"], ratio=0.5)],
          {"x": (2, 3)}, lambda x: (x, np.ones(x.shape)), opset=9),
    # Windowed attention calls dropout at a rate of zero without its training flag, which the
    # exporter writes as a training-mode node that drops nothing.
    torch_case("dropout_training_at_rate_zero", lambda x: F.dropout(x.softmax(-1), 0.0) * 2,
               [(2, 3, 5)], opset=17),
    Refused(Graph("dropout_training", [node("Dropout", ["x", "ratio", "training"], ["y"])],
                  {"x": (2, 3)}, lambda x: x,
                  constants={"ratio": np.array(0.3, np.float32), "training": np.array(True)},
                  opset=13), "Dropout", "training_mode"),

    # ---- Strided copies.
    torch_case("permute_to_channels_last", lambda x: x.permute(0, 2, 3, 1), [(1, 24, 20, 36)]),
    Graph("transpose_default_reverses", [node("Transpose", ["x"], ["y"])], {"x": (2, 3, 4)},
          lambda x: x.transpose()),
    # 37 and 21 leave bands after the tiles of 16, of 8 and of 4; 8 is one whole tile.
    Graph("transpose_in_tiles_of_every_size", [node("Transpose", ["x"], ["y"], perm=[0, 2, 1])],
          {"x": (2, 37, 21)}, lambda x: x.transpose(0, 2, 1)),
    Graph("transpose_blocks_of_eight", [node("Transpose", ["x"], ["y"], perm=[1, 3, 0, 2])],
          {"x": (3, 8, 12, 8)}, lambda x: x.transpose(1, 3, 0, 2)),
    Graph("transpose_integers",
          [node("Cast", ["x"], ["whole"], to=TensorProto.INT64),
           node("Transpose", ["whole"], ["y"], perm=[2, 0, 1])],
          {"x": np.arange(60, dtype=np.float32).reshape(3, 4, 5) - 30.5},
          lambda x: np.trunc(x).astype(np.int64).transpose(2, 0, 1)),
    torch_case("expand_singletons", lambda x: x.expand(2, 4, 6, 8), [(1, 4, 1, 8)]),
    Graph("expand_both_ways", [node("Expand", ["x", "shape"], ["y"])], {"x": (3, 1)},
          lambda x: x * np.ones((2, 1, 4)), constants={"shape": ints(2, 1, 4)}, opset=9),
    Refused(Graph("expand_to_an_empty_shape_of_huge_extents",
                  [node("Expand", ["x", "shape"], ["e"], name="widen"),
                   node("Identity", ["x"], ["y"])],
                  {"x": (1,)}, lambda x: (x, x), constants={"shape": ints(1 << 40, 1 << 40, 0)},
                  outputs=["y", "e"]), "Expand", "too large"),
    torch_case("repeat", lambda x: x.repeat(2, 1, 3), [(2, 3, 4)]),
    torch_case("pixel_shuffle", lambda x: F.pixel_shuffle(x, 2), [(1, 8, 3, 4)]),
    torch_case("pixel_shuffle_opset9", lambda x: F.pixel_shuffle(x, 2), [(1, 8, 3, 4)], 9),
    torch_case("pixel_unshuffle", lambda x: F.pixel_unshuffle(x, 2), [(1, 2, 6, 4)]),
    Graph("depth_to_space_dcr", [node("DepthToSpace", ["x"], ["y"], blocksize=2)],
          {"x": (2, 8, 3, 2)}, lambda x: depth_to_space(x, 2, "DCR"), opset=13),
    Graph("space_to_depth", [node("SpaceToDepth", ["x"], ["y"], blocksize=3)],
          {"x": (1, 2, 6, 3)}, lambda x: space_to_depth(x, 3)),

    # ---- Pad.
    torch_case("pad_constant", lambda x: F.pad(x, (1, 2, 0, 1), value=0.5), [(1, 2, 3, 4)]),
    torch_case("pad_constant_opset9", lambda x: F.pad(x, (1, 2, 0, 1), value=0.5),
               [(1, 2, 3, 4)], 9),
    torch_case("pad_reflect", lambda x: F.pad(x, (3, 2, 1, 2), mode="reflect"), [(1, 2, 3, 4)]),
    torch_case("pad_replicate", lambda x: F.pad(x, (3, 2, 1, 2), mode="replicate"),
               [(1, 2, 3, 4)]),
    torch_case("pad_crops_with_negative_pads", lambda x: F.pad(x, (-1, 2, 1, -2)), [(1, 2, 4, 5)]),
    Graph("pad_reflect_beyond_extent", [node("Pad", ["x", "pads"], ["y"], mode="reflect")],
          {"x": (2, 3)}, lambda x: pad_reference(x, [0, 5, 1, 4], "reflect"),
          constants={"pads": ints(0, 5, 1, 4)}),
    Graph("pad_edge_after_cropping", [node("Pad", ["x", "pads"], ["y"], mode="edge")],
          {"x": (3, 5)}, lambda x: pad_reference(x, [-1, 2, 1, -2], "edge"),
          constants={"pads": ints(-1, 2, 1, -2)}, opset=11),
    # The padding value is computed by the graph, so it is read at each run.
    Graph("pad_computed_value",
          [node("Squeeze", ["v"], ["value"], axes=[0]),
           node("Pad", ["x", "pads", "value"], ["y"])],
          {"x": (2, 3), "v": np.array([-4.25])},
          lambda x, v: pad_reference(x, [1, 0, 0, 2], "constant", v[0]),
          constants={"pads": ints(1, 0, 0, 2)}, opset=12),
    Graph("pad_integers",
          [node("Cast", ["x"], ["whole"], to=TensorProto.INT64),
           node("Pad", ["whole", "pads", "value"], ["y"])], {"x": np.array([[1.5, -2.5, 7.9]])},
          lambda x: np.pad(np.trunc(x).astype(np.int64), [(1, 0), (0, 2)], constant_values=9),
          constants={"pads": ints(1, 0, 0, 2), "value": np.array(9, np.int64)}),
    Refused(Graph("pad_beyond_memory", [node("Pad", ["x", "pads"], ["y"], name="grow")],
                  {"x": (2,)}, lambda x: x, constants={"pads": ints(0, 1 << 36)}), "Pad", "MiB"),
    Refused(Graph("pad_wrap", [node("Pad", ["x", "pads"], ["y"], mode="wrap")], {"x": (2, 3)},
                  lambda x: x, constants={"pads": ints(0, 1, 0, 1)}), "Pad", "wrap"),

    # ---- Values known at load.
    Graph("constant_forms",
          [node("Constant", [], ["shape"], value_ints=[3, 2]),
           node("Constant", [], ["scale"], value_float=2.5),
           node("Constant", [], ["offsets"], value_floats=[1.0, -1.0]),
           node("Constant", [], ["row"], value_int=-1),
           node("Reshape", ["x", "shape"], ["r"]), node("Mul", ["r", "scale"], ["m"]),
           node("Add", ["m", "offsets"], ["a"]), node("Gather", ["a", "row"], ["y"])],
          {"x": (2, 3)}, lambda x: (x.reshape(3, 2) * 2.5 + [1.0, -1.0])[-1], opset=13),
    Refused(Graph("constant_string", [node("Constant", [], ["s"], value_string="text"),
                                       node("Identity", ["x"], ["y"])],
                  {"x": (2,)}, lambda x: x, outputs=["y"], opset=13), "Constant",
            "value_string"),
    Graph("shape_start_and_end",
          [node("Shape", ["x"], ["all"]), node("Shape", ["x"], ["middle"], start=1, end=-1),
           node("Shape", ["x"], ["tail"], start=-10)],
          {"x": (2, 3, 4, 5)}, lambda x: (ints(2, 3, 4, 5), ints(3, 4), ints(2, 3, 4, 5)),
          opset=15),
    Graph("constant_of_shape",
          [node("Shape", ["x"], ["shape"]),
           node("ConstantOfShape", ["shape"], ["fill"],
                value=helper.make_tensor("value", TensorProto.FLOAT, [1], [2.5])),
           node("ConstantOfShape", ["shape"], ["ones"],
                value=helper.make_tensor("value", TensorProto.INT64, [1], [1])),
           node("Add", ["x", "fill"], ["y0"]), node("Cast", ["ones"], ["y1"], to=TensorProto.BOOL)],
          {"x": (2, 3)}, lambda x: (x + 2.5, np.ones(x.shape, bool)), opset=11),
    Refused(Graph("constant_of_shape_beyond_memory",
                  [node("ConstantOfShape", ["shape"], ["fill"], name="fill"),
                   node("Add", ["x", "fill"], ["y"])],
                  {"x": (1,)}, lambda x: x, constants={"shape": ints(1 << 20, 1 << 20)}),
            "ConstantOfShape", "MiB"),
    Refused(Graph("range_beyond_memory",
                  [node("Range", ["start", "limit", "step"], ["r"], name="count"),
                   node("Identity", ["x"], ["y"])],
                  {"x": (2,)}, lambda x: (x, x), outputs=["y", "r"],
                  constants={"start": np.array(0, np.int64), "limit": np.array(1 << 39, np.int64),
                             "step": np.array(1, np.int64)}, opset=11), "Range", "MiB"),
    Graph("range_from_a_shape",
          [node("Shape", ["x"], ["shape"]), node("Gather", ["shape", "last"], ["limit"]),
           node("Range", ["start", "limit", "step"], ["r"]),
           node("Cast", ["r"], ["steps"], to=TensorProto.FLOAT),
           node("Add", ["x", "steps"], ["y0"]),
           node("Range", ["fstart", "flimit", "fstep"], ["y1"])],
          {"x": (2, 3)}, lambda x: (x + [-4, -1, 2], np.arange(1.0, -1.0, -0.375)),
          constants={"last": np.array(-1, np.int64), "start": np.array(-4, np.int64),
                     "step": np.array(3, np.int64), "fstart": np.array(1, np.float32),
                     "flimit": np.array(-1, np.float32), "fstep": np.array(-0.375, np.float32)},
          opset=11),
    Refused(Graph("range_of_computed_limit",
                  [node("ReduceMax", ["x"], ["limit"], keepdims=0),
                   node("Range", ["start", "limit", "step"], ["y"])],
                  {"x": (3,)}, lambda x: x,
                  constants={"start": np.array(0, np.float32), "step": np.array(1, np.float32)},
                  opset=11), "Range", "not known"),

    # ---- Cast.
    torch_case("to_int32", lambda x: (x * 100).to(torch.int32), [(2, 3, 4)]),
    torch_case("half_round_trip", lambda x: x.half().float(), [HALF_NEAR_ONE]),
    casts("cast_floats_truncate_toward_zero",
          [(TRUNCATED, to, lambda x: np.trunc(x).astype(np.int64))
           for to in (TensorProto.INT8, TensorProto.INT16, TensorProto.INT32, TensorProto.INT64)]),
    casts("cast_floats_wrap", wrapping_rows()),
    casts("cast_integers_wrap", wrapping_rows(), integers=True),
    # NaN and the infinities have no integer value: they cast to 0, like floats of 2^64 and more,
    # whose low 64 bits are all zero.
    casts("cast_special_values",
          [(SPECIAL_VALUES, TensorProto.INT32, lambda x: ints(0, 0, 0, 0, 0, 3)),
           (SPECIAL_VALUES, TensorProto.INT64, lambda x: ints(0, 0, 0, 0, 0, 3)),
           (SPECIAL_VALUES, TensorProto.BOOL, lambda x: x != 0),
           (SPECIAL_VALUES, TensorProto.FLOAT16, lambda x: x.astype(np.float16))]),
    casts("cast_floating_precisions",
          [(HALF_NEAR_ONE, TensorProto.FLOAT16, lambda x: x.astype(np.float16)),
           (HALF_NEAR_4096, TensorProto.FLOAT16, lambda x: x.astype(np.float16)),
           (HALF_OVERFLOW, TensorProto.FLOAT16, lambda x: x.astype(np.float16)),
           (BFLOAT_NEAR_ONE, TensorProto.BFLOAT16, bfloat16),
           (np.array([3.4e38, -3.4e38], np.float32), TensorProto.BFLOAT16, bfloat16),
           (HALF_NEAR_ONE, TensorProto.DOUBLE, lambda x: x)]),
    casts("cast_integers_to_floating",
          [(HALF_NEAR_4096, TensorProto.FLOAT16, lambda x: x.astype(np.float16)),
           (np.array([16777217, -16777219, 3.5], np.float32), TensorProto.FLOAT, np.trunc),
           (TRUNCATED, TensorProto.BOOL, lambda x: np.trunc(x) != 0)], integers=True),
    Graph("cast_booleans",
          [node("Cast", ["x"], ["truth"], to=TensorProto.BOOL),
           node("Cast", ["truth"], ["y0"], to=TensorProto.FLOAT),
           node("Cast", ["truth"], ["y1"], to=TensorProto.INT64)],
          {"x": np.array([0.0, -0.0, 0.25, -3.0])},
          lambda x: ((x != 0).astype(np.float64), (x != 0).astype(np.int64)), opset=13),
    Refused(Graph("cast_to_string", [node("Cast", ["x"], ["y"], to=TensorProto.STRING)],
                  {"x": (2,)}, lambda x: x, opset=13), "Cast", "element type 8"),
]
