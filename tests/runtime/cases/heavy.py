"""Cases of convolution, pooling, matrix products, resampling and recurrent layers."""

import numpy as np
import torch
from onnx import helper

from case_library import Graph, Module, Refused

CASES = [
    Module("conv_3x3", torch.nn.Conv2d(3, 4, 3, padding=1), [(1, 3, 8, 8)]),
    Refused(Graph("max_pool_storage_order_2",
                  [helper.make_node("MaxPool", ["x"], ["y"], name="pool", kernel_shape=[2, 2],
                                    storage_order=2)],
                  {"x": (1, 1, 4, 4)}, lambda x: np.zeros((1, 1, 3, 3)), opset=13),
            "MaxPool", "storage_order"),
]
