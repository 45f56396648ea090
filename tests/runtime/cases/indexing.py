"""Cases of the operators that gather, scatter, select and solve by index, against numpy.

Indices known at load are integer constants; indices that only exist at run time are float inputs
cast to INT64 inside the graph, so that both paths of each operator run. An index outside its
axis refuses the load where it is a constant; at run time a gather gives zeros and a scatter skips
the update.
"""

import numpy as np
from onnx import TensorProto, helper

from case_library import Graph, Refused


def node(op, inputs, outputs, **attributes):
    return helper.make_node(op, inputs, outputs, **attributes)


def ints(values):
    return np.array(values, np.int64)


def as_int(name):
    """A float input that the graph casts to INT64 under `name`: indices known only at run time."""
    return node("Cast", [f"{name}_float"], [name], to=TensorProto.INT64)


def wrap(indices, extent):
    indices = np.asarray(indices, np.int64)
    return np.where(indices < 0, indices + extent, indices)


# ---- Gathers.

def gather_nd(data, indices, batch_dims=0):
    indices = np.asarray(indices, np.int64)
    data = data.reshape((-1,) + data.shape[batch_dims:])
    tuples = indices.reshape((data.shape[0], -1, indices.shape[-1]))
    rows = []
    for b in range(data.shape[0]):
        rows.append([data[b][tuple(t)] for t in tuples[b]])
    out = np.asarray(rows)
    return out.reshape(indices.shape[:-1] + data.shape[1 + indices.shape[-1]:])


GATHER_ELEMENTS_INDICES = ints([[0, -1, 2, 1], [-3, 1, 0, 0]])
RUN_TIME_INDICES = np.array([[1, -1, 0], [3, -4, 2]], np.float32)
GATHER_ND_BATCHED = ints([[[1], [-1]], [[0], [2]]])
GATHER_ND_PAIRS = np.array([[0, 1], [-1, -2], [2, 0]], np.float32)

GATHERS = [
    # Along the last axis, with negative indices, from a wider matrix than the indices.
    Graph("gather_elements_negative_axis",
          [node("GatherElements", ["x", "i"], ["y"], axis=-1)], {"x": (3, 5)},
          lambda x: np.take_along_axis(x[:2], wrap(GATHER_ELEMENTS_INDICES, 5), -1),
          constants={"i": GATHER_ELEMENTS_INDICES}, opset=13),
    # Indices at run time, along the first axis of a 3-D tensor they cover only in part.
    Graph("gather_elements_run_time_indices",
          [as_int("i"), node("Unsqueeze", ["i"], ["i3"], axes=[2]),
           node("GatherElements", ["x", "i3"], ["y"], axis=0)],
          {"x": (4, 3, 2), "i_float": RUN_TIME_INDICES},
          lambda x, i: np.take_along_axis(x[:, :, :1], wrap(i, 4)[:, :, None], 0), opset=11),
    Refused(Graph("gather_elements_index_out_of_range",
                  [node("GatherElements", ["x", "i"], ["y"], axis=1, name="pick")], {"x": (2, 3)},
                  lambda x: x, constants={"i": ints([[0, 3, 1], [0, 0, 0]])}),
            "GatherElements", "outside"),
    Graph("gather_nd_batch_dims", [node("GatherND", ["x", "i"], ["y"], batch_dims=1)],
          {"x": (2, 3, 4)}, lambda x: gather_nd(x, wrap(GATHER_ND_BATCHED, 3), 1),
          constants={"i": GATHER_ND_BATCHED}, opset=13),
    # Pairs of indices name single elements; at opset 11 there is no batch_dims.
    Graph("gather_nd_run_time_pairs_opset11",
          [as_int("i"), node("GatherND", ["x", "i"], ["y"])],
          {"x": (3, 4, 2), "i_float": GATHER_ND_PAIRS},
          lambda x, i: gather_nd(x, np.stack([wrap(i[:, 0], 3), wrap(i[:, 1], 4)], 1)),
          opset=11),
    # Run-time indices outside their axes read zeros, never past the data.
    Graph("gather_run_time_indices_outside_read_zeros",
          [as_int("i"), node("GatherElements", ["x", "i"], ["y0"], axis=1),
           node("Unsqueeze", ["i"], ["pairs"], axes=[2]),
           node("GatherND", ["x", "pairs"], ["y1"], batch_dims=1)],
          {"x": (2, 3), "i_float": np.array([[3, -4, 1], [1000, 2, -1]], np.float32)},
          lambda x, i: (np.array([[0, 0, x[0, 1]], [0, x[1, 2], x[1, 2]]]),
                        np.array([[0, 0, x[0, 1]], [0, x[1, 2], x[1, 2]]])), opset=12),
]


# ---- Scatters: updates applied in index order, so that the last of duplicates wins unreduced.

REDUCE = {"none": lambda a, b: b, "add": np.add, "mul": np.multiply, "max": np.maximum,
          "min": np.minimum}


def scatter_elements(data, indices, updates, axis, reduction="none"):
    out = data.copy()
    axis %= data.ndim
    for position in np.ndindex(*indices.shape):
        target = list(position)
        target[axis] = wrap(indices[position], data.shape[axis])
        out[tuple(target)] = REDUCE[reduction](out[tuple(target)], updates[position])
    return out


def scatter_nd(data, indices, updates, reduction="none"):
    out = data.copy()
    tuples = indices.reshape(-1, indices.shape[-1])
    slices = updates.reshape((len(tuples),) + data.shape[indices.shape[-1]:])
    for t, s in zip(tuples, slices):
        at = tuple(wrap(t, np.array(data.shape[:len(t)])))
        out[at] = REDUCE[reduction](out[at], s)
    return out


DUPLICATES = ints([[1, -3, 0], [2, 2, -1]])  # Along an axis of 3: columns 0 and 2 repeat.
ND_DUPLICATES = ints([[1], [-3], [1]])  # Rows of a (4, 3) tensor; row 1 twice.


def scatter_cases(opset, reductions):
    cases = []
    for reduction in reductions:
        attributes = {} if opset < 16 else {"reduction": reduction}
        cases.append(Graph(
            f"scatter_elements_{reduction}_opset{opset}",
            [node("ScatterElements", ["x", "i", "u"], ["y"], axis=-1, **attributes)],
            {"x": (2, 3), "u": (2, 3)},
            lambda x, u, r=reduction: scatter_elements(x, DUPLICATES, u, -1, r),
            constants={"i": DUPLICATES}, opset=opset))
        cases.append(Graph(
            f"scatter_nd_{reduction}_opset{opset}",
            [node("ScatterND", ["x", "i", "u"], ["y"], **attributes)], {"x": (4, 3), "u": (3, 3)},
            lambda x, u, r=reduction: scatter_nd(x, ND_DUPLICATES, u, r),
            constants={"i": ND_DUPLICATES}, opset=opset))
    return cases


SCATTERS = [
    *scatter_cases(11, ["none"]),
    *scatter_cases(16, ["add", "mul"]),
    *scatter_cases(18, ["max", "min"]),
    Graph("scatter_before_opset11", [node("Scatter", ["x", "i", "u"], ["y"], axis=1)],
          {"x": (2, 3), "u": (2, 3)}, lambda x, u: scatter_elements(x, DUPLICATES, u, 1),
          constants={"i": DUPLICATES}, opset=10),
    # Run-time indices on integers: single elements by pairs, one of them outside and skipped.
    Graph("scatter_nd_run_time_pairs_on_integers",
          [as_int("i"), node("Cast", ["x"], ["whole"], to=TensorProto.INT64),
           node("Cast", ["u"], ["wu"], to=TensorProto.INT64),
           node("ScatterND", ["whole", "i", "wu"], ["y"], reduction="add")],
          {"x": np.arange(12, dtype=np.float32).reshape(3, 4),
           "u": np.array([100, 200, 300, 400], np.float32),
           "i_float": np.array([[0, -1], [2, 1], [0, 3], [3, 0]], np.float32)},
          lambda x, u, i: scatter_nd(x.astype(np.int64), ints([[0, 3], [2, 1], [0, 3]]),
                                     u[:3].astype(np.int64), "add"), opset=16),
    Graph("scatter_elements_run_time_indices_outside_skip",
          [as_int("i"), node("ScatterElements", ["x", "i", "u"], ["y"], axis=0)],
          {"x": (3, 2), "u": (1, 2), "i_float": np.array([[3, -1]], np.float32)},
          lambda x, u, i: np.where([[0, 0], [0, 0], [0, 1]], u[0], x), opset=13),
    Refused(Graph("scatter_max_before_opset18",
                  [node("ScatterElements", ["x", "i", "u"], ["y"], axis=-1, reduction="max")],
                  {"x": (2, 3), "u": (2, 3)}, lambda x, u: x, constants={"i": DUPLICATES},
                  opset=16), "ScatterElements", "max"),
    Refused(Graph("scatter_nd_index_out_of_range", [node("ScatterND", ["x", "i", "u"], ["y"])],
                  {"x": (4, 3), "u": (1, 3)}, lambda x, u: x, constants={"i": ints([[4]])},
                  opset=13), "ScatterND", "outside"),
]


# ---- TopK and Hardmax.

def top_k(x, k, axis, largest=True):
    """Stable on the indices: of equal values the lower index comes first."""
    keys = -x if largest else x
    order = np.argsort(keys, axis=axis, kind="stable")
    order = np.take(order, np.arange(k), axis=axis)
    return np.take_along_axis(x, order, axis), order


TIES = np.array([[3, 1, 3, 2, 1, 3], [0, 0, 0, 0, 0, 0], [-1, 5, 2, 5, -1, 2]], np.float32)
K3 = ints([3])


def hardmax(x, axis):
    first = np.argmax(x, axis=axis)
    return (np.arange(x.shape[axis]).reshape([-1] + [1] * (x.ndim - 1 - axis % x.ndim))
            == np.expand_dims(first, axis)).astype(np.float64)


SELECTIONS = [
    Graph("topk_ties_keep_lower_index", [node("TopK", ["x", "k"], ["v", "i"], axis=1)],
          {"x": TIES}, lambda x: top_k(x, 3, 1), constants={"k": K3}, opset=11),
    # Along the first axis the lines are strided; the smallest come first.
    Graph("topk_smallest_along_strided_lines",
          [node("TopK", ["x", "k"], ["v", "i"], axis=-2, largest=0)], {"x": TIES.T.copy()},
          lambda x: top_k(x, 3, 0, largest=False), constants={"k": K3}, opset=11),
    Graph("topk_k_attribute_opset9", [node("TopK", ["x"], ["v", "i"], k=2)], {"x": (2, 3, 5)},
          lambda x: top_k(x, 2, -1), opset=9),
    Graph("topk_k_input_opset10", [node("TopK", ["x", "k"], ["v", "i"], axis=0)], {"x": (6, 2)},
          lambda x: top_k(x, 4, 0), constants={"k": ints([4])}, opset=10),
    Graph("topk_on_integers_whole_axis",
          [node("Cast", ["x"], ["whole"], to=TensorProto.INT64),
           node("TopK", ["whole", "k"], ["v", "i"])], {"x": TIES},
          lambda x: top_k(x.astype(np.int64), 6, 1), constants={"k": ints([6])}, opset=11),
    Refused(Graph("topk_k_computed_at_run_time",
                  [node("ReduceMax", ["x"], ["m"], keepdims=1, axes=[0, 1]),
                   node("Reshape", ["m", "one"], ["mf"]),
                   node("Cast", ["mf"], ["k"], to=TensorProto.INT64),
                   node("TopK", ["x", "k"], ["v", "i"], name="best")],
                  {"x": (2, 3)}, lambda x: top_k(x, 1, 1), constants={"one": ints([1])},
                  opset=11), "TopK", "k is not known"),
    Refused(Graph("topk_k_beyond_axis", [node("TopK", ["x", "k"], ["v", "i"])], {"x": (2, 3)},
                  lambda x: top_k(x, 3, 1), constants={"k": ints([4])}, opset=11), "TopK", "k of 4"),
    # From opset 13 the lines run along the axis; ties keep the first.
    Graph("hardmax_along_axis_with_ties", [node("Hardmax", ["x"], ["y"], axis=1)],
          {"x": TIES.reshape(3, 3, 2)}, lambda x: hardmax(x, 1), opset=13),
    # Before it the axes from `axis` on form one line.
    Graph("hardmax_coerced_to_rows_opset11", [node("Hardmax", ["x"], ["y"], axis=1)],
          {"x": (2, 3, 4)}, lambda x: hardmax(x.reshape(2, 12), 1).reshape(2, 3, 4), opset=11),
    Graph("hardmax_default_axis_opset11", [node("Hardmax", ["x"], ["y"])],
          {"x": TIES.reshape(3, 3, 2)},
          lambda x: hardmax(x.reshape(3, 6), 1).reshape(3, 3, 2), opset=11),
]


# ---- Masks, one-hot codes, types and sizes.

def one_hot(indices, depth, axis, off, on, wraps=True):
    whole = np.trunc(indices).astype(np.int64)
    if wraps:
        whole = np.where(whole < 0, whole + depth, whole)
    hot = whole[..., None] == np.arange(depth)
    return np.moveaxis(np.where(hot, on, off), -1, axis)


HOT_INDICES = np.array([[0, -1, 3.7, 5], [4, -5, 2, -6]], np.float32)
HOT_VALUES = np.array([-2, 7], np.float32)

MASKS = [
    *[Graph(f"trilu_{'upper' if upper else 'lower'}_{name}",
            [node("Trilu", ["x"] + (["k"] if k is not None else []), ["y"], upper=upper)],
            {"x": (2, 4, 5)},
            lambda x, u=upper, k=k: (np.triu if u else np.tril)(x, 0 if k is None else k),
            constants={} if k is None else {"k": np.array(k, np.int64)}, opset=14)
      for upper in (1, 0) for name, k in [("main", None), ("above", 2), ("below", -1),
                                          ("beyond", 9)]],
    # k at run time.
    Graph("trilu_run_time_k",
          [node("Cast", ["kf"], ["k"], to=TensorProto.INT64),
           node("Trilu", ["x", "k"], ["y"], upper=0)],
          {"x": (3, 4), "kf": np.array([-2], np.float32)},
          lambda x, kf: np.tril(x, -2), opset=14),
    Graph("one_hot_axes_and_negative_indices",
          [node("OneHot", ["i", "depth", "values"], ["y0"]),
           node("OneHot", ["i", "depth", "values"], ["y1"], axis=0),
           node("OneHot", ["i", "depth", "values"], ["y2"], axis=-2)],
          {"i": HOT_INDICES, "values": HOT_VALUES},
          lambda i, v: tuple(one_hot(i, 5, axis, *v) for axis in (-1, 0, -2)),
          constants={"depth": np.array(5, np.int64)}, opset=11),
    # Before opset 11 a negative index marks nothing; the depth may be a float.
    Graph("one_hot_negative_marks_nothing_opset9",
          [node("Cast", ["i"], ["whole"], to=TensorProto.INT64),
           node("OneHot", ["whole", "depth", "values"], ["y"], axis=1)],
          {"i": HOT_INDICES, "values": HOT_VALUES},
          lambda i, v: one_hot(i, 4, 1, *v, wraps=False),
          constants={"depth": np.array([4.5], np.float32)}, opset=9),
    Refused(Graph("one_hot_depth_computed_at_run_time",
                  [node("ReduceMax", ["x"], ["depth"], keepdims=0),
                   node("OneHot", ["i", "depth", "values"], ["y"], name="code")],
                  {"x": (2,), "i": HOT_INDICES, "values": HOT_VALUES},
                  lambda x, i, v: one_hot(i, 3, -1, *v), opset=11), "OneHot", "depth"),
    Graph("eye_like_diagonals_and_types",
          [node("EyeLike", ["x"], ["e0"], k=1), node("EyeLike", ["x"], ["e1"], k=-2),
           node("EyeLike", ["x"], ["y2"], dtype=TensorProto.INT64, k=4),
           node("Add", ["x", "e0"], ["y0"]), node("Add", ["x", "e1"], ["y1"])],
          {"x": (3, 5)},
          lambda x: (x + np.eye(3, 5, 1), x + np.eye(3, 5, -2), np.eye(3, 5, 4).astype(np.int64)),
          outputs=["y0", "y1", "y2"], opset=9),
    Graph("size_scales_values",
          [node("Size", ["x"], ["n"]), node("CastLike", ["n", "x"], ["nf"]),
           node("Mul", ["x", "nf"], ["y"])],
          {"x": (2, 3, 4)}, lambda x: x * 24, opset=15),
    Graph("cast_like_to_integers_and_back",
          [node("CastLike", ["x", "like"], ["whole"]), node("CastLike", ["whole", "x"], ["y"])],
          {"x": np.array([2.7, -2.7, 0.5, 1e3], np.float32)},
          lambda x: np.trunc(x), constants={"like": ints([0])}, opset=15),
    # The target's precision comes from the file's type of the second operand.
    Graph("cast_like_rounds_to_half",
          [node("CastLike", ["x", "like"], ["y"])],
          {"x": np.array([1 + 2.0 ** -12, 65519.0, 1e-8, -3.14159], np.float32)},
          lambda x: x.astype(np.float16).astype(np.float64),
          constants={"like": np.zeros(1, np.float16)}, opset=15),
    Refused(Graph("cast_like_to_a_computed_float",
                  [node("Relu", ["x"], ["r"]), node("CastLike", ["x", "r"], ["y"])],
                  {"x": (3,)}, lambda x: x, opset=15),
            "CastLike", "precision"),
]


# ---- Reordering copies.

def reverse_sequence(x, lengths, time_axis):
    out = x.copy()
    for b, length in enumerate(lengths):
        if time_axis == 0:
            out[:length, b] = x[:length, b][::-1]
        else:
            out[b, :length] = x[b, :length][::-1]
    return out


def max_unpool(x, indices, shape, output_shape=None):
    """Indices count the elements of `shape`; output_shape pads or cuts that at the ends."""
    out = np.zeros(int(np.prod(shape)))
    out[indices.ravel()] = x.ravel()
    out = out.reshape(shape)
    if output_shape is None:
        return out
    out = out[tuple(slice(0, extent) for extent in output_shape)]
    return np.pad(out, [(0, want - have) for want, have in zip(output_shape, out.shape)])


UNPOOL_INDICES = ints([[[[0, 3], [10, 15]], [[17, 18], [24, 31]]]])  # Into 2 planes of 4 by 4.

REORDERS = [
    Graph("reverse_sequence_time_first",
          [node("ReverseSequence", ["x", "lengths"], ["y"], time_axis=0, batch_axis=1)],
          {"x": (4, 3, 2)}, lambda x: reverse_sequence(x, [4, 1, 3], 0),
          constants={"lengths": ints([4, 1, 3])}, opset=10),
    # Lengths at run time; 0 leaves its entry as it was.
    Graph("reverse_sequence_batch_first_run_time_lengths",
          [as_int("lengths"),
           node("ReverseSequence", ["x", "lengths"], ["y"], time_axis=1, batch_axis=0)],
          {"x": (3, 5), "lengths_float": np.array([2, 5, 0], np.float32)},
          lambda x, lengths: reverse_sequence(x, [2, 5, 0], 1), opset=10),
    Refused(Graph("reverse_sequence_longer_than_time",
                  [node("ReverseSequence", ["x", "lengths"], ["y"], name="flip")], {"x": (3, 2)},
                  lambda x: x, constants={"lengths": ints([1, 4])}, opset=10),
            "ReverseSequence", "outside"),
    Graph("max_unpool_stride_two",
          [node("MaxUnpool", ["x", "i"], ["y"], kernel_shape=[2, 2], strides=[2, 2])],
          {"x": (1, 2, 2, 2)}, lambda x: max_unpool(x, UNPOOL_INDICES, (1, 2, 4, 4)),
          constants={"i": UNPOOL_INDICES}, opset=11),
    # The indices still count the 4 by 4 planes, which output_shape pads on one axis and cuts on
    # the other; the pads are ignored then.
    Graph("max_unpool_output_shape",
          [node("MaxUnpool", ["x", "i", "shape"], ["y"], kernel_shape=[2, 2], strides=[2, 2],
                pads=[1, 1, 1, 1])],
          {"x": (1, 2, 2, 2)}, lambda x: max_unpool(x, UNPOOL_INDICES, (1, 2, 4, 4), (1, 2, 5, 3)),
          constants={"i": UNPOOL_INDICES, "shape": ints([1, 2, 5, 3])}, opset=11),
    # Indices at run time, as a pooling computes them, on a padded window of opset 9.
    Graph("max_unpool_run_time_indices_padded_opset9",
          [as_int("i"),
           node("MaxUnpool", ["x", "i"], ["y"], kernel_shape=[3], strides=[2], pads=[1, 0])],
          {"x": (1, 1, 3), "i_float": np.array([[[0, 3, 5]]], np.float32)},
          lambda x, i: max_unpool(x, ints([0, 3, 5]), (1, 1, 6)), opset=9),
]


# ---- Linear algebra.

def einsum_case(name, equation, shapes, integers=False, scalar=False):
    """With `scalar` the result has no axes, and the graph gives it one so that it can leave."""
    names = [f"x{i}" for i in range(len(shapes))]
    nodes = [node("Einsum", [f"w{i}" if integers else n for i, n in enumerate(names)],
                  ["s" if scalar else "y"], equation=equation)]
    if scalar:
        nodes.append(node("Unsqueeze", ["s"], ["y"], axes=[0]))
    if integers:
        nodes = [node("Cast", [n], [f"w{i}"], to=TensorProto.INT64)
                 for i, n in enumerate(names)] + nodes
        shapes = [np.round(np.random.default_rng(i).standard_normal(s) * 5).astype(np.float32)
                  for i, s in enumerate(shapes)]

    def reference(*xs):
        result = np.einsum(equation, *[x.astype(np.int64) if integers else x for x in xs])
        return result.reshape(1) if scalar else result

    return Graph(name, nodes, dict(zip(names, shapes)), reference, opset=12)


DETERMINANTS = np.array([[[0, 2, 1], [3, 0, 4], [1, 1, 0]],  # A zero first pivot.
                         [[1, 2, 3], [2, 4, 6], [1, 0, 1]],  # Singular.
                         [[2, 0, 0], [0, 3, 0], [0, 0, -4]]], np.float32)

LINEAR_ALGEBRA = [
    einsum_case("einsum_batched_product", "bij,bjk->bik", [(2, 3, 4), (2, 4, 5)]),
    einsum_case("einsum_diagonal", "ii->i", [(4, 4)]),
    einsum_case("einsum_trace_implicit", "ii", [(5, 5)], scalar=True),
    einsum_case("einsum_diagonal_kept_in_batch", "bjj->jb", [(3, 4, 4)]),
    einsum_case("einsum_ellipsis_broadcast_implicit", "...ij,...jk", [(2, 1, 3, 4), (5, 4, 2)]),
    einsum_case("einsum_ellipsis_in_the_middle", "i...j,j->...i", [(3, 2, 4, 5), (5,)]),
    einsum_case("einsum_three_operands", "ij,jk,kl->il", [(2, 3), (3, 4), (4, 2)]),
    einsum_case("einsum_outer_and_transpose", "i,j->ji", [(3,), (4,)]),
    einsum_case("einsum_implicit_orders_capitals_first", "bA,cb", [(2, 3), (4, 2)]),
    einsum_case("einsum_sum_to_scalar_and_broadcast", "ij,j->", [(3, 4), (1,)], scalar=True),
    einsum_case("einsum_on_integers", "ij,jk->ik", [(3, 4), (4, 2)], integers=True),
    Refused(Graph("einsum_output_omits_ellipsis",
                  [node("Einsum", ["x"], ["y"], equation="...ij->ij", name="sum")],
                  {"x": (2, 3, 4)}, lambda x: x.sum(0), opset=12), "Einsum", "ellipsis"),
    Refused(Graph("einsum_label_of_two_extents",
                  [node("Einsum", ["x", "z"], ["y"], equation="ij,ij->i", name="dot")],
                  {"x": (2, 3), "z": (2, 4)}, lambda x, z: x[:, 0], opset=12), "Einsum",
            "extents"),
    Graph("det_batched_with_pivots_and_singular", [node("Det", ["x"], ["y"])],
          {"x": DETERMINANTS}, lambda x: np.linalg.det(x), opset=11),
    Graph("det_of_random_stacks", [node("Det", ["x"], ["y0"]), node("Det", ["z"], ["y1"])],
          {"x": (2, 3, 5, 5), "z": (4, 1, 1)},
          lambda x, z: (np.linalg.det(x), np.linalg.det(z)), opset=11),
]


# ---- Integers at their own width: moves by bytes, comparisons and arithmetic that wraps there.

def low_bits(values, bits):
    """The signed value of the low `bits` bits, as an integer of that width wraps."""
    low = np.asarray(values).astype(np.int64) & ((1 << bits) - 1)
    return np.where(low >= 1 << (bits - 1), low - (1 << bits), low)


SMALL = np.array([[100, -100, 127, 5], [-128, 3, 60, 60]], np.float32)
PAIRS_OF_COLUMNS = ints([[0, 0, 1, 1], [2, 2, 3, 3]])


def narrow(to, source="x", name="w"):
    return node("Cast", [source], [name], to=to)


def widen(source):
    return node("Cast", [source], ["y"], to=TensorProto.INT64)


WIDTHS = [
    Graph("topk_and_hardmax_on_int32",
          [narrow(TensorProto.INT32), node("TopK", ["w", "k"], ["v", "i"]), widen("v"),
           node("Hardmax", ["w"], ["h"]), node("Cast", ["h"], ["hy"], to=TensorProto.INT64)],
          {"x": SMALL}, lambda x: (top_k(x, 2, 1)[1], top_k(x, 2, 1)[0].astype(np.int64),
                                   hardmax(x, 1).astype(np.int64)),
          constants={"k": ints([2])}, outputs=["i", "y", "hy"], opset=13),
    Graph("scatter_add_wraps_int8",
          [narrow(TensorProto.INT8), narrow(TensorProto.INT8, name="u"),
           node("ScatterElements", ["w", "i", "u"], ["s"], axis=1, reduction="add"), widen("s")],
          {"x": SMALL},
          lambda x: low_bits(scatter_elements(x.astype(np.int64), PAIRS_OF_COLUMNS,
                                              x.astype(np.int64), 1, "add"), 8),
          constants={"i": PAIRS_OF_COLUMNS}, opset=16),
    Graph("einsum_wraps_int16",
          [narrow(TensorProto.INT16), node("Einsum", ["w", "w"], ["e"], equation="ij,kj->ik"),
           widen("e")],
          {"x": SMALL}, lambda x: low_bits(np.einsum("ij,kj->ik", x.astype(np.int64),
                                                     x.astype(np.int64)), 16), opset=13),
    Graph("gather_nd_int32_indices_of_uint8",
          [narrow(TensorProto.UINT8), node("GatherND", ["w", "i"], ["g"]), widen("g")],
          {"x": np.abs(SMALL)}, lambda x: x.astype(np.int64)[[1, 0], [2, -1]],
          constants={"i": np.array([[1, 2], [0, -1]], np.int32)}, opset=13),
    Graph("eye_like_and_cast_like_to_narrow_types",
          [node("EyeLike", ["x"], ["e"], dtype=TensorProto.INT32, k=1), widen("e"),
           node("CastLike", ["x3", "like"], ["c"]),
           node("Cast", ["c"], ["cy"], to=TensorProto.INT64)],
          {"x": SMALL, "x3": SMALL * 3},
          lambda x, x3: (np.eye(2, 4, 1).astype(np.int64), low_bits(np.trunc(x3), 8)),
          constants={"like": np.array([1], np.int8)}, outputs=["y", "cy"], opset=15),
    Graph("trilu_and_one_hot_on_int16",
          [narrow(TensorProto.INT16), node("Trilu", ["w"], ["t"], upper=0),
           node("OneHot", ["t", "depth", "values"], ["o"]), widen("o")],
          {"x": np.array([[1, 2, 3], [0, -1, 2]], np.float32)},
          lambda x: one_hot(np.tril(x), 3, -1, 5, 9).astype(np.int64),
          constants={"depth": np.array(3, np.int64), "values": np.array([5, 9], np.int16)},
          opset=14),
]

CASES = GATHERS + SCATTERS + SELECTIONS + MASKS + REORDERS + LINEAR_ALGEBRA + WIDTHS
