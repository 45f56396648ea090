"""Cases of the inverse and hyperbolic functions, the tests for NaN and infinity, the thresholding
activations, the local normalisations and the sampling of a map at computed points.

Every case is a graph of onnx.helper nodes with a numpy reference in float64.
"""

import numpy as np
from onnx import TensorProto, helper

from case_library import Graph, Refused
from sampling_references import grid_sample, roi_align

IMAGE = (2, 3, 5, 7)

# Arguments at and beyond the edges of the domains: acos, asin and atanh are defined on [-1, 1]
# (atanh infinite at its ends), acosh from 1 on, and cosh and sinh overflow past about 89.
UNIT_EDGES = np.array([[-1.5, -1, -0.999, -0.5, 0, 1e-7, 0.5, 0.999, 1, 1.5]])
ACOSH_EDGES = np.array([[-1, 0, 0.999, 1, 1.0001, 2, 10, 1e3, 1e30, 3e38]])
LARGE = np.array([[-100, -89, -20, -1e-6, 0, 1e-6, 1, 20, 89, 100]])
SPECIAL = np.array([[-np.inf, -3e38, -1, -0.0, 0, 1e-40, 2, 3e38, np.inf, np.nan]])


def node(op, inputs, outputs=("y",), **attributes):
    return helper.make_node(op, list(inputs), list(outputs), **attributes)


def functions(name, ops, x, references, opset=17):
    """One graph applying each operator to the same input, an output per operator."""
    return Graph(name, [node(op, ["x"], [op.lower()]) for op in ops], {"x": x},
                 lambda v: tuple(reference(v) for reference in references), opset=opset)


def with_errors_ignored(function):
    def call(x):
        with np.errstate(all="ignore"):
            return function(x)
    return call


def shrink(x, bias, lambd):
    return np.where(x < -lambd, x + bias, np.where(x > lambd, x - bias, 0))


def is_inf(x, negative, positive):
    return (np.isposinf(x) & bool(positive)) | (np.isneginf(x) & bool(negative))


def lrn(x, size, alpha=1e-4, beta=0.75, bias=1.0):
    """Each channel over the squares of its window of channels, cut at the ends."""
    channels = x.shape[1]
    y = np.empty_like(x)
    for c in range(channels):
        low, high = max(0, c - (size - 1) // 2), min(channels - 1, c + size // 2)
        energy = (x[:, low:high + 1] ** 2).sum(1)
        y[:, c] = x[:, c] / (bias + alpha / size * energy) ** beta
    return y


def mean_variance(x, axes=(0, 2, 3)):
    deviation = x - x.mean(axes, keepdims=True)
    return deviation / (np.sqrt((deviation ** 2).mean(axes, keepdims=True)) + 1e-9)


def convolution(x, w):
    """A 1x1 convolution without bias: a product over channels."""
    return np.einsum("nchw,oc->nohw", x, w[:, :, 0, 0])


def sample_grid(seed, shape, reach=1.8):
    """Normalised positions drawn over [-reach, reach], beyond the map on every side, with the
    map's ends and centre at the front and halfway points between pixels, for nearest's ties."""
    grid = np.random.default_rng(seed).uniform(-reach, reach, shape)
    grid.flat[:10] = [-1, 1, 0, -3.7, 3.7, 0.2, -0.75, 0, 0.25, 0.5]
    return grid


MAP = (2, 3, 4, 5)
GRID = sample_grid(1, (2, 3, 6, 2))
VOLUME = (1, 2, 3, 4, 5)
VOLUME_GRID = sample_grid(2, (1, 2, 3, 4, 3))
# Two points whose positions are not finite: each reads 0 whatever the padding.
UNBOUNDED_GRID = GRID.copy()
UNBOUNDED_GRID[0, 0, 1] = [np.nan, 0.2]
UNBOUNDED_GRID[1, 2, 3] = [0.3, -np.inf]


def grid_sample_graph(name, modes, padding, align_corners, opset=16, x=MAP, grid=GRID):
    """One node for each interpolation mode, sampling one map at one grid."""
    return Graph(name,
                 [node("GridSample", ["x", "grid"], [mode], mode=mode, padding_mode=padding,
                       align_corners=align_corners) for mode in modes],
                 {"x": x, "grid": grid},
                 lambda x, g: tuple(grid_sample(x, g, mode, padding, align_corners)
                                    for mode in modes),
                 opset=opset)


# Boxes (x1, y1, x2, y2) in image coordinates, twice the map's: inside, partly beyond each edge,
# smaller than a pixel, reversed, and one over the whole map and more.
BOXES = np.array([[2, 2, 12, 8], [-6, -3, 5, 6], [10, 5, 22, 17], [7, 7, 7.5, 7.4],
                  [9, 9, 4, 3], [-2, -2, 20, 16]], np.float32)
BOX_BATCH = np.array([0, 1, 1, 0, 1, 0], np.int64)
FEATURES = (2, 3, 7, 9)
UNBOUNDED_BOXES = np.array([[1, 2, 6, 5], [np.nan, 0, 4, 4], [1, 2, np.inf, 5],
                            [-np.inf, -np.inf, np.inf, np.inf]])


def roi_align_graph(name, opset=16, **attributes):
    """RoiAlign of features at BOXES scaled by a half, with the reference's keyword names."""
    names = {"height": "output_height", "width": "output_width", "ratio": "sampling_ratio",
             "mode": "mode"}
    onnx_attributes = {names[k]: v for k, v in attributes.items() if k != "half_pixel"}
    if "half_pixel" in attributes:
        onnx_attributes["coordinate_transformation_mode"] = (
            "half_pixel" if attributes["half_pixel"] else "output_half_pixel")
    default_half_pixel = opset >= 16
    reference = dict(attributes)
    reference.setdefault("half_pixel", default_half_pixel)
    return Graph(name,
                 [node("RoiAlign", ["x", "boxes", "batch"], spatial_scale=0.5, **onnx_attributes)],
                 {"x": FEATURES},
                 lambda x: roi_align(x, BOXES.astype(np.float64), BOX_BATCH, scale=0.5,
                                     **reference),
                 constants={"boxes": BOXES, "batch": BOX_BATCH}, opset=opset)


CONV_WEIGHT = np.linspace(-1, 1, 8 * 3, dtype=np.float32).reshape(8, 3, 1, 1)
# One channel holds a single value, whose group must come out as zeros and not NaN.
WITH_CONSTANT_CHANNEL = np.random.default_rng(5).standard_normal(IMAGE)
WITH_CONSTANT_CHANNEL[:, 1] = 0.25


CASES = [
    # Inverse and hyperbolic functions, at drawn values and at their edges: tan and atan of the
    # drawn values, and acos and asin of their tanh, which lies in (-1, 1).
    Graph("trigonometric_functions",
          [node("Tanh", ["x"], ["t"]), node("Acos", ["t"], ["acos"]), node("Asin", ["t"], ["asin"]),
           node("Atan", ["x"], ["atan"]), node("Tan", ["x"], ["tan"])],
          {"x": (4, 9)},
          lambda x: (np.arccos(np.tanh(x)), np.arcsin(np.tanh(x)), np.arctan(x), np.tan(x))),
    functions("hyperbolic_functions", ["Asinh", "Cosh", "Sinh"], (4, 9),
              [np.arcsinh, np.cosh, np.sinh]),
    functions("functions_at_unit_edges", ["Acos", "Asin", "Atanh"], UNIT_EDGES,
              [with_errors_ignored(f) for f in (np.arccos, np.arcsin, np.arctanh)]),
    functions("functions_at_acosh_edges", ["Acosh", "Asinh"], ACOSH_EDGES,
              [with_errors_ignored(np.arccosh), np.arcsinh]),
    functions("functions_of_large_values", ["Cosh", "Sinh", "Atan", "Asinh"], LARGE,
              [with_errors_ignored(f) for f in (np.cosh, np.sinh, np.arctan, np.arcsinh)]),
    functions("trigonometric_opset7", ["Acos", "Asin", "Atan", "Tan"], UNIT_EDGES[:, 1:-1],
              [np.arccos, np.arcsin, np.arctan, np.tan], opset=7),

    # The tests give BOOL, which reaches the caller as 0 and 1.
    Graph("is_nan_and_is_inf",
          [node("IsNaN", ["x"], ["nan"]), node("IsInf", ["x"], ["inf"]),
           node("IsInf", ["x"], ["negative"], detect_positive=0),
           node("IsInf", ["x"], ["positive"], detect_negative=0),
           node("IsInf", ["x"], ["neither"], detect_negative=0, detect_positive=0)],
          {"x": SPECIAL},
          lambda x: (np.isnan(x), is_inf(x, 1, 1), is_inf(x, 1, 0), is_inf(x, 0, 1),
                     is_inf(x, 0, 0)),
          opset=10),
    Graph("is_nan_opset20", [node("IsNaN", ["x"])], {"x": SPECIAL}, np.isnan, opset=20),

    # Thresholds, with NaN among the values, which both send to 0.
    Graph("thresholded_relu",
          [node("ThresholdedRelu", ["x"], ["default"]),
           node("ThresholdedRelu", ["x"], ["low"], alpha=-0.3)],
          {"x": np.concatenate([np.linspace(-2, 2, 17), [1.0, -0.3, np.nan]])[None]},
          lambda x: (np.where(x > 1, x, 0), np.where(x > -0.3, x, 0)), opset=10),
    Graph("shrink",
          [node("Shrink", ["x"], ["default"]), node("Shrink", ["x"], ["soft"], bias=1.5, lambd=1.5),
           node("Shrink", ["x"], ["hard"], lambd=1.0)],
          {"x": np.concatenate([np.linspace(-3, 3, 25), [np.nan]])[None]},
          lambda x: (shrink(x, 0, 0.5), shrink(x, 1.5, 1.5), shrink(x, 0, 1)), opset=9),

    # LRN: windows that are odd, even, wider than the channels, of one channel and of more than
    # any count of channels; on values of rank 3, and behind a convolution, which a primitive
    # library may have written channels last.
    Graph("lrn_windows",
          [node("LRN", ["x"], ["odd"], size=3, alpha=0.5, beta=0.6, bias=2.0),
           node("LRN", ["x"], ["even"], size=4, alpha=0.3, beta=1.2),
           node("LRN", ["x"], ["wide"], size=13, alpha=1.0, bias=0.5),
           node("LRN", ["x"], ["single"], size=1, alpha=2.0, beta=0.5),
           node("LRN", ["x"], ["vast"], size=2 ** 62, alpha=1e18)],
          {"x": (2, 6, 4, 5)},
          lambda x: (lrn(x, 3, 0.5, 0.6, 2.0), lrn(x, 4, 0.3, 1.2), lrn(x, 13, 1.0, bias=0.5),
                     lrn(x, 1, 2.0, 0.5), lrn(x, 2 ** 62, 1e18))),
    Graph("lrn_defaults_rank3_opset9", [node("LRN", ["x"], size=5)], {"x": (2, 7, 11)},
          lambda x: lrn(x, 5), opset=9),
    Graph("lrn_after_convolution",
          [node("Conv", ["x", "w"], ["c"]), node("LRN", ["c"], size=5, alpha=0.4, beta=0.8)],
          {"x": (1, 3, 6, 5)}, lambda x: lrn(convolution(x, CONV_WEIGHT), 5, 0.4, 0.8),
          constants={"w": CONV_WEIGHT}),

    # MeanVarianceNormalization over the default axes, over others and of a constant group.
    Graph("mean_variance_default_axes_opset9", [node("MeanVarianceNormalization", ["x"])],
          {"x": IMAGE}, mean_variance, opset=9),
    Graph("mean_variance_axes",
          [node("MeanVarianceNormalization", ["x"], ["spatial"], axes=[2, 3]),
           node("MeanVarianceNormalization", ["x"], ["channels"], axes=[1]),
           node("MeanVarianceNormalization", ["x"], ["last"], axes=[-1, 0])],
          {"x": IMAGE},
          lambda x: (mean_variance(x, (2, 3)), mean_variance(x, (1,)), mean_variance(x, (3, 0))),
          opset=13),
    Graph("mean_variance_of_a_constant_channel",
          [node("MeanVarianceNormalization", ["x"])], {"x": WITH_CONSTANT_CHANNEL}, mean_variance),
    Graph("mean_variance_after_convolution",
          [node("Conv", ["x", "w"], ["c"]), node("MeanVarianceNormalization", ["c"], axes=[0, 2])],
          {"x": (2, 3, 6, 5)}, lambda x: mean_variance(convolution(x, CONV_WEIGHT), (0, 2)),
          constants={"w": CONV_WEIGHT}),

    # GridSample in every mode, with every padding and at both alignments of the corners.
    *[grid_sample_graph(f"grid_sample_{padding}_align{align}", ["bilinear", "nearest", "bicubic"],
                        padding, align)
      for padding in ("zeros", "border", "reflection") for align in (0, 1)],
    grid_sample_graph("grid_sample_default_attributes_opset20", ["linear", "nearest", "cubic"],
                      "reflection", 0, opset=20),
    *[grid_sample_graph(f"grid_sample_volume_{padding}_align{align}", ["linear", "nearest"],
                        padding, align, opset=20, x=VOLUME, grid=VOLUME_GRID)
      for padding, align in (("zeros", 0), ("border", 1), ("reflection", 1))],
    grid_sample_graph("grid_sample_line_opset20", ["linear", "nearest"], "reflection", 0,
                      opset=20, x=(2, 3, 7), grid=sample_grid(3, (2, 5, 1))),
    grid_sample_graph("grid_sample_of_unbounded_positions", ["bilinear", "nearest", "bicubic"],
                      "border", 1, grid=UNBOUNDED_GRID),
    Graph("grid_sample_defaults", [node("GridSample", ["x", "grid"])], {"x": MAP, "grid": GRID},
          lambda x, g: grid_sample(x, g), opset=16),

    # RoiAlign: adaptive and fixed sampling, both coordinate modes, and the maximum.
    roi_align_graph("roi_align_adaptive", height=3, width=4),
    roi_align_graph("roi_align_fixed_ratio", height=2, width=3, ratio=2),
    roi_align_graph("roi_align_without_half_pixel", height=3, width=2, half_pixel=False),
    roi_align_graph("roi_align_opset10", opset=10, height=2, width=2, ratio=3),
    roi_align_graph("roi_align_max", height=2, width=3, mode="max"),
    roi_align_graph("roi_align_max_adaptive_without_half_pixel", height=3, width=3, mode="max",
                    half_pixel=False),
    # Batch indices computed by the graph, two of them outside the batch: those boxes give zeros.
    Graph("roi_align_computed_batch_indices",
          [node("Cast", ["b"], ["batch"], to=TensorProto.INT64),
           node("RoiAlign", ["x", "boxes", "batch"], output_height=2, output_width=2)],
          {"x": FEATURES, "b": np.array([1, 3, 0, -1, 1, 2], np.float32)},
          lambda x, b: roi_align(x, BOXES.astype(np.float64), b, 2, 2),
          constants={"boxes": BOXES}),
    # Boxes computed by the graph that are not finite read nothing, and give zeros.
    Graph("roi_align_boxes_not_finite",
          [node("RoiAlign", ["x", "boxes", "batch"], [name], output_height=2, output_width=3,
                mode=mode, sampling_ratio=ratio)
           for name, mode, ratio in (("avg", "avg", 0), ("max", "max", 0), ("fixed", "avg", 2))],
          {"x": FEATURES, "boxes": UNBOUNDED_BOXES},
          lambda x, b: tuple(roi_align(x, b, BOX_BATCH[:4], 2, 3, ratio, mode=mode)
                             for mode, ratio in (("avg", 0), ("max", 0), ("avg", 2))),
          constants={"batch": BOX_BATCH[:4]}),
    # Every operator here at the last opset that the runtime reads; beyond [-1, 1], acos and atanh
    # give NaN.
    Graph("functions_and_samplers_opset21",
          [node("Acos", ["x"], ["acos"]), node("Atanh", ["x"], ["atanh"]),
           node("Cosh", ["x"], ["cosh"]), node("IsInf", ["x"], ["inf"]), node("IsNaN", ["x"], ["nan"]),
           node("ThresholdedRelu", ["x"], ["relu"]), node("Shrink", ["x"], ["shrink"]),
           node("LRN", ["x"], ["lrn"], size=3, alpha=0.5),
           node("MeanVarianceNormalization", ["x"], ["mvn"]),
           node("GridSample", ["x", "grid"], ["sampled"]),
           node("RoiAlign", ["x", "boxes", "batch"], ["pooled"], output_height=2, output_width=2)],
          {"x": MAP, "grid": GRID},
          lambda x, g: (*with_errors_ignored(lambda v: (np.arccos(v), np.arctanh(v)))(x),
                        np.cosh(x), np.isinf(x),
                        np.isnan(x), np.where(x > 1, x, 0), shrink(x, 0, 0.5), lrn(x, 3, 0.5),
                        mean_variance(x), grid_sample(x, g),
                        roi_align(x, BOXES[:3].astype(np.float64), BOX_BATCH[:3], 2, 2)),
          constants={"boxes": BOXES[:3], "batch": BOX_BATCH[:3]}, opset=21),

    Refused(grid_sample_graph("grid_sample_cubic_volume", ["cubic"], "zeros", 0, opset=20,
                              x=VOLUME, grid=VOLUME_GRID),
            "GridSample", "cubic"),
    Refused(grid_sample_graph("grid_sample_volume_opset16", ["bilinear"], "zeros", 0, x=VOLUME,
                              grid=VOLUME_GRID),
            "GridSample", "shape"),
    Refused(grid_sample_graph("grid_sample_mode_named_as_later_opsets", ["linear"], "zeros", 0),
            "GridSample", "linear"),
    Refused(Graph("roi_align_batch_index_outside_the_batch",
                  [node("RoiAlign", ["x", "boxes", "batch"], name="roi")], {"x": FEATURES},
                  lambda x: np.zeros((6, 3, 1, 1)),
                  constants={"boxes": BOXES, "batch": np.array([0, 1, 2, 0, 1, 0], np.int64)}),
            "RoiAlign", "batch index 2"),
    Refused(Graph("lrn_of_no_channels", [node("LRN", ["x"], name="local", size=0)], {"x": IMAGE},
                  lambda x: x),
            "LRN", "size"),
    Refused(Graph("mean_variance_default_axes_of_rank3",
                  [node("MeanVarianceNormalization", ["x"], name="mvn")], {"x": (2, 3, 5)},
                  lambda x: x),
            "MeanVarianceNormalization", "axis"),
    Refused(Graph("is_nan_of_integers",
                  [node("Cast", ["x"], ["i"], to=TensorProto.INT64), node("IsNaN", ["i"], name="nan")],
                  {"x": (2, 3)}, lambda x: np.zeros((2, 3), bool)),
            "IsNaN", "INT64"),
]
