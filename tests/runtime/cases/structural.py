"""Cases of the operators that move, join and reshape values."""

import numpy as np
import torch
from onnx import helper

from case_library import Graph, Module


class Concat(torch.nn.Module):
    def forward(self, a, b):
        return torch.cat([a, b], 1)


CASES = [
    Module("concat_channels", Concat(), [(1, 2, 3, 4), (1, 5, 3, 4)]),
    Graph("transpose_last_two", [helper.make_node("Transpose", ["x"], ["y"], perm=[0, 2, 1])],
          {"x": (2, 3, 4)}, lambda x: x.transpose(0, 2, 1)),
]
