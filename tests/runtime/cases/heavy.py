"""Cases of convolution, pooling, matrix products, resampling and recurrent layers."""

import numpy as np
import torch
from onnx import helper

from case_library import Graph, Module, Refused

CASES = [
    Module("conv_3x3", torch.nn.Conv2d(3, 4, 3, padding=1), [(1, 3, 8, 8)]),
    Refused(Graph("resize_cubic_exclude_outside",
                  [helper.make_node("Resize", ["x", "", "scales"], ["y"], name="upsample",
                                    mode="cubic", exclude_outside=1)],
                  {"x": (1, 1, 4, 4)}, lambda x: np.zeros((1, 1, 8, 8)),
                  constants={"scales": np.array([1, 1, 2, 2], np.float32)}, opset=13),
            "Resize"),
]
