"""Cases of the rules that rewrite the parts of transformer encoders.

GELU written out as Erf and its arithmetic is joined into one operator, which the product before
it computes as it writes. The rows spell the chain in each order that exporters use, after a
product with a bias and alone, and keep NaN where the chain keeps it; the rows where the join
must not apply compute something else, or read a value of the chain elsewhere.
"""

import math

import numpy as np
import torch
from onnx import helper

from case_library import Graph, Module

DRAW = np.random.default_rng(5)


def draw(*shape):
    return DRAW.standard_normal(shape).astype(np.float32)


def erf_gate(x, scale=math.sqrt(2)):
    x = torch.as_tensor(x)
    return 0.5 * x * (1 + torch.erf(x / scale))


def gelu(x):
    return erf_gate(x)


def node(op, inputs, outputs, **attributes):
    return helper.make_node(op, inputs, outputs, **attributes)


ROWS = (2, 5, 24)
WEIGHTS = draw(24, 40)
BIAS = draw(40)
SCALARS = {"root": np.float32(math.sqrt(2)), "inverse": np.float32(1 / math.sqrt(2)),
           "one": np.float32(1), "half": np.float32(0.5)}

# The chain from x: Erf of x / sqrt(2), plus 1, into `s`; each order then halves and multiplies.
ERF_OF_X = [node("Div", ["x", "root"], ["d"]), node("Erf", ["d"], ["e"]),
            node("Add", ["e", "one"], ["s"])]
ORDERS = {
    "times_x_then_half": [node("Mul", ["x", "s"], ["m"]), node("Mul", ["m", "half"], ["y"])],
    "half_of_sum_then_x": [node("Mul", ["half", "s"], ["h"]), node("Mul", ["h", "x"], ["y"])],
    "half_of_x_then_sum": [node("Mul", ["x", "half"], ["h"]), node("Mul", ["s", "h"], ["y"])],
}


def product_then(name, chain, reference=gelu, constants=SCALARS, **more):
    """x = rows @ WEIGHTS + BIAS, then `chain` from x."""
    nodes = [node("MatMul", ["rows", "w"], ["p"]), node("Add", ["bias", "p"], ["x"]), *chain]
    return Graph(name, nodes, {"rows": ROWS},
                 lambda rows: reference(rows @ WEIGHTS.astype(np.float64) + BIAS),
                 constants={"w": WEIGHTS, "bias": BIAS, **constants}, **more)


WITH_NAN = draw(3, 7, 16)
WITH_NAN[1, 2, 5] = np.nan
WITH_NAN[2, 0, 0] = 40.0
WITH_NAN[0, 6, 15] = -40.0


class Feedforward(torch.nn.Module):
    """A transformer's position-wise block as exported: GELU between two products."""

    def __init__(self):
        super().__init__()
        self.inner = torch.nn.Linear(24, 64)
        self.outer = torch.nn.Linear(64, 24)

    def forward(self, x):
        return self.outer(torch.nn.functional.gelu(self.inner(x)))


CASES = [
    *(product_then(f"gelu_{order}_after_product", ERF_OF_X + chain)
      for order, chain in ORDERS.items()),
    product_then("gelu_by_inverse_root_after_product",
                 [node("Mul", ["inverse", "x"], ["d"]), *ERF_OF_X[1:],
                  *ORDERS["times_x_then_half"]]),
    Graph("gelu_chain_alone_keeps_nan", ERF_OF_X + ORDERS["times_x_then_half"],
          {"x": WITH_NAN}, gelu, constants=SCALARS),
    Module("gelu_between_products_opset13", Feedforward(), [(2, 9, 24)], opset=13),
    # Left as they are: a scale other than sqrt(2) is no GELU, and a value of the chain that
    # another node reads must still be written.
    product_then("erf_chain_of_another_scale_after_product", ERF_OF_X + ORDERS["times_x_then_half"],
                 reference=lambda x: erf_gate(x, 2.0),
                 constants={**SCALARS, "root": np.float32(2)}),
    product_then("gelu_chain_with_erf_read_twice",
                 ERF_OF_X + ORDERS["times_x_then_half"] + [node("Neg", ["e"], ["n"])],
                 reference=lambda x: (gelu(x), -torch.erf(torch.as_tensor(x) / math.sqrt(2)))),
]
