"""Cases of the element-wise operators, reductions and normalisations."""

import numpy as np
import torch
from onnx import helper

from case_library import Graph, Module


class DivideConstant(torch.nn.Module):
    def forward(self, x):
        return torch.full_like(x, 2.0) / x


CASES = [
    Module("constant_divided_by_tensor", DivideConstant(), [np.full((1, 3, 4, 4), 0.5)]),
    Graph("cumsum_rows", [helper.make_node("CumSum", ["x", "axis"], ["y"])], {"x": (3, 4)},
          lambda x: np.cumsum(x, 0), constants={"axis": np.int64(0)}, opset=14),
]
