"""Cases of the rules and loops that run the parts of transformer encoders.

Layer normalisations of residual sums run as a loop of their own on x86-64: rows longer than one
run of sums, far from zero and with a NaN, at both opsets.

The attention of each head, spelled out as turned queries, keys and values, two products and a
softmax, becomes one node that reads the heads where they lie. The rows cover the exporter's own
encoders at both opsets and with several batches, sizes that are no multiple of a vector, one
head of keys for all, the ways of scaling queries or scores, operands of four axes, operands
read heads first as they lie, masks added to the scores, and NaN; where the softmax is read elsewhere or
runs over another axis, the nodes stay as they are.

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


def softmax(x, axis=-1):
    x = torch.as_tensor(x)
    return torch.softmax(x, axis)


def attention(q, k, v, scale=1.0, scores=None):
    """softmax(scale * q_b k_b^T) v_b for each head b of (positions, heads, features)."""
    q, k, v = (torch.as_tensor(x) for x in (q, k, v))
    s = (q.permute(1, 0, 2) * scale) @ k.permute(1, 2, 0)
    p = softmax(s) if scores is None else scores(s)
    return (p @ v.permute(1, 0, 2)).permute(1, 0, 2)


def heads_graph(name, shapes, scaling=None, scores_axis=-1, more=(), reference=None, **extra):
    """Turned q, k and v, the scaled scores' softmax and the turned result, as exporters write
    them. `scaling` is None, ("Mul", c), ("Div", c) or ("MulFirst", c)."""
    nodes = [node("Transpose", ["q"], ["qt"], perm=[1, 0, 2]),
             node("Transpose", ["k"], ["kt"], perm=[1, 2, 0]),
             node("Transpose", ["v"], ["vt"], perm=[1, 0, 2])]
    constants = {}
    scale = 1.0
    queries = "qt"
    if scaling:
        op, c = scaling
        constants["c"] = np.float32(c)
        operands = ["c", "qt"] if op == "MulFirst" else ["qt", "c"]
        nodes.append(node("Div" if op == "Div" else "Mul", operands, ["qs"]))
        scale = 1 / np.float32(c) if op == "Div" else np.float32(c)
        queries = "qs"
    nodes += [node("MatMul", [queries, "kt"], ["s"]),
              node("Softmax", ["s"], ["p"], axis=scores_axis),
              node("MatMul", ["p", "vt"], ["o"]),
              node("Transpose", ["o"], ["y"], perm=[1, 0, 2]), *more]
    scores = None if scores_axis == -1 else (lambda s: softmax(s, scores_axis))
    return Graph(name, nodes, dict(zip("qkv", shapes)),
                 reference or (lambda q, k, v: attention(q, k, v, float(scale), scores)),
                 constants=constants, **extra)


class Encoder(torch.nn.Module):
    def __init__(self, first, norm_first):
        super().__init__()
        self.layer = torch.nn.TransformerEncoderLayer(16, 2, 24, dropout=0, batch_first=first,
                                                      activation="gelu", norm_first=norm_first)

    def forward(self, x):
        return self.layer(x)


class ResidualNorm(torch.nn.Module):
    """A layer normalisation of a residual sum, with scale and bias drawn away from 1 and 0."""

    def __init__(self, width):
        super().__init__()
        self.norm = torch.nn.LayerNorm(width)
        for parameter in self.norm.parameters():
            torch.nn.init.normal_(parameter)

    def forward(self, a, b):
        return self.norm(a + b)


# Rows longer than a run of 256 values, with a partial vector, far from 0 and with a NaN.
FAR_ROWS = 1000 + draw(3, 4, 300)
FAR_ROWS[2, 1, 17] = np.nan

class SplitHeads(torch.nn.Module):
    """Attention as model code often writes it: (batches, positions, heads, features) turned heads
    first for each product, the scores divided after the first."""

    def __init__(self, width=24, heads=3):
        super().__init__()
        self.heads = heads
        self.q, self.k, self.v = (torch.nn.Linear(width, width) for _ in range(3))

    def split(self, x):
        n, length, width = x.shape
        return x.view(n, length, self.heads, width // self.heads).permute(0, 2, 1, 3)

    def forward(self, x):
        q, k, v = self.split(self.q(x)), self.split(self.k(x)), self.split(self.v(x))
        scores = torch.matmul(q, k.transpose(-1, -2)) / math.sqrt(q.shape[-1])
        return torch.matmul(scores.softmax(-1), v).permute(0, 2, 1, 3).reshape(x.shape)


class PackedHeads(torch.nn.Module):
    """Attention of one product for queries, keys and values, each picked heads first from its
    result, the scores multiplied after the first product."""

    def __init__(self, width=24, heads=2):
        super().__init__()
        self.heads = heads
        self.qkv = torch.nn.Linear(width, 3 * width)
        self.scale = (width // heads) ** -0.5

    def forward(self, x):
        n, length, width = x.shape
        qkv = self.qkv(x).reshape(n, length, 3, self.heads, width // self.heads)
        q, k, v = qkv.permute(2, 0, 3, 1, 4)
        scores = (q @ k.transpose(-2, -1)) * self.scale
        return (scores.softmax(-1) @ v).transpose(1, 2).reshape(n, length, width)


class MaskedHeads(SplitHeads):
    """SplitHeads with the additive mask that model code makes of a mask of kept positions."""

    def forward(self, x, keep):
        q, k, v = self.split(self.q(x)), self.split(self.k(x)), self.split(self.v(x))
        scores = torch.matmul(q, k.transpose(-1, -2)) / math.sqrt(q.shape[-1])
        scores = scores + (1.0 - keep[:, None, None, :]) * -10000.0
        return torch.matmul(scores.softmax(-1), v).permute(0, 2, 1, 3).reshape(x.shape)


def masked_scores_graph(name, shapes, mask, mask_first=False, scale_after_mask=False):
    """Positions-first heads whose scores, divided by 2, have `mask` added before the softmax;
    with `scale_after_mask` the sum is divided instead, which the join leaves alone."""
    scaled, added = ("a", "sd") if scale_after_mask else ("sd", "a")
    nodes = [node("Transpose", ["q"], ["qt"], perm=[1, 0, 2]),
             node("Transpose", ["k"], ["kt"], perm=[1, 2, 0]),
             node("Transpose", ["v"], ["vt"], perm=[1, 0, 2]),
             node("MatMul", ["qt", "kt"], ["s"])]
    if scale_after_mask:
        nodes += [node("Add", ["s", "m"], ["a"]), node("Div", ["a", "two"], ["sd"])]
    else:
        nodes += [node("Div", ["s", "two"], ["sd"]),
                  node("Add", ["m", "sd"] if mask_first else ["sd", "m"], ["a"])]
    nodes += [node("Softmax", [added], ["p"], axis=-1), node("MatMul", ["p", "vt"], ["o"]),
              node("Transpose", ["o"], ["y"], perm=[1, 0, 2])]

    def reference(q, k, v, m):
        q, k, v, m = (torch.as_tensor(x) for x in (q, k, v, m))
        s = q.permute(1, 0, 2) @ k.permute(1, 2, 0)
        s = (s + m) / 2 if scale_after_mask else s / 2 + m
        return (torch.softmax(s, -1) @ v.permute(1, 0, 2)).permute(1, 0, 2)

    return Graph(name, nodes, dict(zip("qkvm", [*shapes, mask])), reference,
                 constants={"two": np.float32(2)})


# Scores masked to minus infinity but for one key of each query.
BLOCKED = np.where(np.arange(7)[None, :] <= np.arange(5)[:, None], 0, -np.inf).astype(np.float32)

WITH_NAN_QUERY = draw(5, 3, 4)
WITH_NAN_QUERY[2, 1, 3] = np.nan

CASES = [
    Module("layer_norm_of_long_rows_far_from_zero_opset13", ResidualNorm(300),
           [FAR_ROWS, (3, 4, 300)], opset=13),
    Module("layer_norm_of_long_rows_far_from_zero_opset17", ResidualNorm(300),
           [FAR_ROWS, (3, 4, 300)], opset=17),
    Module("encoder_layer_batch_first_opset13", Encoder(True, True), [(1, 9, 16)], opset=13),
    Module("encoder_layer_batch_first_opset17", Encoder(True, True), [(1, 9, 16)], opset=17),
    Module("encoder_layer_of_three_batches_opset13", Encoder(False, False), [(7, 3, 16)],
           opset=13),
    Module("heads_split_from_positions_opset13", SplitHeads(), [(2, 11, 24)], opset=13),
    Module("heads_packed_in_one_product_opset13", PackedHeads(), [(2, 10, 24)], opset=13),
    Module("heads_with_a_mask_of_kept_positions_opset13", MaskedHeads(),
           [(2, 11, 24), np.array([[1] * 11, [1] * 7 + [0] * 4], np.float32)], opset=13),
    masked_scores_graph("heads_with_a_mask_of_every_head", [(5, 3, 4), (7, 3, 4), (7, 3, 5)],
                        (3, 5, 7)),
    masked_scores_graph("heads_with_a_mask_first_blocking_later_keys",
                        [(5, 3, 4), (7, 3, 4), (7, 3, 9)], BLOCKED, mask_first=True),
    heads_graph("heads_of_sizes_off_the_vector_scaled_by_mul", [(5, 3, 4), (7, 3, 4), (7, 3, 5)],
                scaling=("Mul", 0.37)),
    heads_graph("heads_scaled_by_div_with_wide_values", [(13, 2, 9), (21, 2, 9), (21, 2, 24)],
                scaling=("Div", 3.0)),
    heads_graph("heads_unscaled_with_one_head_of_keys_for_all", [(6, 4, 8), (10, 1, 8),
                                                                 (10, 4, 3)]),
    heads_graph("heads_scaled_by_a_leading_factor_keep_nan",
                [WITH_NAN_QUERY, (6, 3, 4), (6, 3, 2)], scaling=("MulFirst", 0.5)),
    Graph("heads_first_operands_with_values_for_all_heads",
          [node("Transpose", ["k"], ["kt"], perm=[0, 2, 1]), node("MatMul", ["q", "kt"], ["s"]),
           node("Softmax", ["s"], ["p"], axis=2), node("MatMul", ["p", "v"], ["o"]),
           node("Transpose", ["o"], ["y"], perm=[1, 0, 2])],
          {"q": (3, 5, 6), "k": (3, 9, 6), "v": (9, 10)},
          lambda q, k, v: (softmax(torch.as_tensor(q) @ torch.as_tensor(k).transpose(1, 2))
                           @ torch.as_tensor(v)).permute(1, 0, 2)),
    # Left as they are.
    heads_graph("heads_with_scores_read_twice", [(5, 2, 4), (7, 2, 4), (7, 2, 3)],
                more=[node("Neg", ["p"], ["n"])],
                reference=lambda q, k, v: (attention(q, k, v), -softmax(
                    torch.as_tensor(q).permute(1, 0, 2) @ torch.as_tensor(k).permute(1, 2, 0)))),
    masked_scores_graph("heads_with_the_masked_sum_scaled", [(5, 2, 4), (7, 2, 4), (7, 2, 3)],
                        (1, 7), scale_after_mask=True),
    heads_graph("heads_with_softmax_over_the_queries", [(5, 2, 4), (5, 2, 4), (5, 2, 3)],
                scores_axis=1),

    *(product_then(f"gelu_{order}_after_product", ERF_OF_X + chain)
      for order, chain in ORDERS.items()),
    product_then("gelu_by_inverse_root_after_product",
                 [node("Mul", ["inverse", "x"], ["d"]), *ERF_OF_X[1:],
                  *ORDERS["times_x_then_half"]]),
    Graph("gelu_chain_alone_keeps_nan", ERF_OF_X + ORDERS["times_x_then_half"],
          {"x": WITH_NAN}, gelu, constants=SCALARS),
    Module("gelu_between_products_opset13", Feedforward(), [(2, 9, 24)], opset=13),
    # Left as they are: a scale other than sqrt(2) is no GELU, a half of more axes than x adds
    # them to the result, and a value of the chain that another node reads must still be written.
    product_then("erf_chain_of_another_scale_after_product", ERF_OF_X + ORDERS["times_x_then_half"],
                 reference=lambda x: erf_gate(x, 2.0),
                 constants={**SCALARS, "root": np.float32(2)}),
    Graph("erf_chain_whose_half_adds_axes",
          [*ERF_OF_X, *ORDERS["times_x_then_half"],
           node("Transpose", ["y"], ["t"], perm=[2, 1, 0])],
          {"x": (5, 8)}, lambda x: gelu(x)[None].permute(2, 1, 0),
          constants={**SCALARS, "half": np.full((1, 1, 1), 0.5, np.float32)}),
    product_then("gelu_chain_with_erf_read_twice",
                 ERF_OF_X + ORDERS["times_x_then_half"] + [node("Neg", ["e"], ["n"])],
                 reference=lambda x: (gelu(x), -torch.erf(torch.as_tensor(x) / math.sqrt(2)))),
]
