"""The compiled models of the network tests."""

import numpy as np
from onnx import TensorProto, numpy_helper

from onnx_fixture import Model

# Wide enough for a vector loop and its tail, and narrower than a pixel buffer's row.
HEIGHT, WIDTH = 2, 19


def passing_through(kind, shape, outputs):
    """Each output, given by name and kind, is a copy of "input"."""
    model = Model()
    value = model.op("Mul", model.input("input", kind, shape), np.ones(shape))
    for name, output_kind in outputs.items():
        model.output(name, output_kind, shape, value)
    return model


def plain():
    return passing_through("array", [1, 4], {"output": "array"})


passing_through("image", [1, 3, HEIGHT, WIDTH], {"output": "array"}).save("colour")
passing_through("image", [1, 1, HEIGHT, WIDTH], {"output": "array"}).save("gray")
passing_through("array", [1, 1, HEIGHT, WIDTH],
                {"bytes": "image8", "halves": "image16"}).save("images")
plain().save("plain")

model = Model()
step = model.dense(model.input("step", "array", [1, 2]), [[1, 0], [0, 10], [1, 1]], [0, 0, 0.5])
total = model.op("Add", model.input("state", "array", [1, 3]), step)
model.output("total", "array", [1, 3], total)
model.output("positive", "array", [1, 3], model.op("Relu", total))
model.save("accumulator")

# "same" only reshapes "state", so it lies in that input's memory; "input" is filled after it.
model = Model()
model.output("same", "array", [4, 1], model.reshape(model.input("state", "array", [1, 4]), [4, 1]))
model.output("output", "array", [1, 1, HEIGHT, WIDTH],
             model.op("Relu", model.input("input", "image", [1, 1, HEIGHT, WIDTH])))
model.save("reshaping")

# Each of the rest has one flaw.

model = plain()
model.features["outputs"][0]["shape"] = [1, 5]
model.save("result_too_short")

model = plain()
model.features["outputs"][0]["name"] = "other"
model.save("unknown_output")

model = plain()
model.features["inputs"][0]["name"] = "other"
model.save("unknown_input")

model = plain()
model.features["inputs"][0]["kind"] = "text"
model.save("unknown_kind")

model = plain()
model.graph.node[0].op_type = "Guess"
model.save("unknown_operator")

for name, operand in {"unknown_operand": "other", "circular_operand": "value0"}.items():
    model = plain()
    model.graph.node[0].input[0] = operand
    model.save(name)

for name, result in {
        "no_operand": lambda model, _: model.op("ReduceMean", axes=[2, 3]),
        "no_scales": lambda model, value: model.op("Resize", value),
        "no_groups": lambda model, value: model.conv(value, np.ones([1, 1, 1, 1]), group=0),
}.items():
    model = Model()
    shape = [1, 1, 2, 2]
    model.output("output", "array", shape, result(model, model.input("input", "array", shape)))
    model.save(name)

model = plain()
model.graph.initializer[0].CopyFrom(numpy_helper.from_array(np.ones([1, 4], bool), "constant0"))
model.save("unsupported_type")

for name, dims in {"short_weights": [4096, 4096], "negative_extent": [-1, -4],
                   "overflowing_extents": [1 << 30, 1 << 30, 16]}.items():
    model = plain()
    model.graph.initializer[0].dims[:] = dims
    model.save(name)

model = Model()
short = TensorProto(data_type=TensorProto.FLOAT, dims=[4096, 4096], float_data=[1])
model.output("output", "array", [1, 4],
             model.op("Mul", model.input("input", "array", [1, 4]),
                      model.op("Constant", value=short)))
model.save("short_constant")
