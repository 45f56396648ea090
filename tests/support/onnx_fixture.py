"""Builds the small compiled models of the tests. A fixture script (see qim_add_fixtures) reads:

    model = Model()
    frame = model.input("input", "image", [1, 3, 144, 256])
    gray = model.conv(frame, np.full([1, 3, 1, 1], 1 / 3))
    model.output("output", "image8", [1, 1, 144, 256], model.op("Relu", gray))
    model.save("gray")

and a test installs it with sandbox.InstallCompiledModel(name, version, Fixture("gray")).
"""

import sys
from pathlib import Path

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import pack_model

OPSET = 10


def save(name, container):
    """Stores any container where Fixture(name) finds it."""
    pack_model.write(Path(sys.argv[1]) / f"{name}.bin", container)


class Model:
    """A graph under construction. Its values are known by their names."""

    def __init__(self):
        self.graph = helper.make_graph([], "fixture", [], [])
        self.features = {"inputs": [], "outputs": []}

    def input(self, name, kind, shape):
        """kind is "image" or "array"."""
        self._declare("inputs", self.graph.input, name, kind, shape)
        return name

    def output(self, name, kind, shape, value):
        """kind is "array", "image8" or "image16"."""
        self.graph.node.append(helper.make_node("Identity", [value], [name]))
        self._declare("outputs", self.graph.output, name, kind, shape)

    def constant(self, values, dtype=np.float32):
        name = f"constant{len(self.graph.initializer)}"
        self.graph.initializer.append(numpy_helper.from_array(np.asarray(values, dtype), name))
        return name

    def op(self, op_type, *operands, **attributes):
        """Any operator with one result. An operand that is not a name becomes a float constant."""
        names = [value if isinstance(value, str) else self.constant(value) for value in operands]
        result = f"value{len(self.graph.node)}"
        self.graph.node.append(helper.make_node(op_type, names, [result], **attributes))
        return result

    def reshape(self, value, shape):
        return self.op("Reshape", value, self.constant(shape, np.int64))

    def conv(self, value, weights, bias=None, **attributes):
        """weights is [outputs, inputs, height, width]."""
        bias = np.zeros(len(weights)) if bias is None else bias
        return self.op("Conv", value, weights, bias, kernel_shape=np.shape(weights)[2:],
                       **attributes)

    def dense(self, value, weights, bias=None):
        """Flattens the value and gives [1, outputs]; weights is [outputs, inputs]."""
        bias = np.zeros(len(weights)) if bias is None else bias
        return self.op("Gemm", self.op("Flatten", value), weights, bias, transB=1)

    def save(self, name):
        model = helper.make_model(self.graph, opset_imports=[helper.make_opsetid("", OPSET)])
        save(name, pack_model.pack_onnx(model.SerializeToString(), self.features))

    def _declare(self, side, graph_side, name, kind, shape):
        graph_side.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))
        self.features[side].append({"name": name, "kind": kind, "shape": list(shape)})
