"""Cases of the inverse and hyperbolic functions, the tests for NaN and infinity, the thresholding
activations, the local normalisations and the sampling of a map at computed points.

Every case is a graph of onnx.helper nodes with a numpy reference in float64.
"""

import numpy as np
from onnx import TensorProto, helper

from case_library import Graph, Refused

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


CASES = [
    # Inverse and hyperbolic functions, at drawn values and at their edges.
    # tan(x) of the drawn values, and acos and asin of tanh(x), which lies in (-1, 1).
    Graph("trigonometric_functions",
          [node("Tanh", ["x"], ["t"]), node("Acos", ["t"], ["acos"]), node("Asin", ["t"], ["asin"]),
           node("Atan", ["x"], ["atan"]), node("Tan", ["x"], ["tan"])],
          {"x": (4, 9)},
          lambda x: (np.arccos(np.tanh(x)), np.arcsin(np.tanh(x)), np.arctan(x), np.tan(x))),
    functions("hyperbolic_functions", ["Asinh", "Cosh", "Sinh", "Atan"], (4, 9),
              [np.arcsinh, np.cosh, np.sinh, np.arctan]),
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

    Refused(Graph("is_nan_of_integers",
                  [node("Cast", ["x"], ["i"], to=TensorProto.INT64), node("IsNaN", ["i"], name="nan")],
                  {"x": (2, 3)}, lambda x: np.zeros((2, 3), bool)),
            "IsNaN", "INT64"),
]
