#!/usr/bin/python3
"""Wraps a 256 x 144 person-segmentation network as the models of background replacement's BASIC
and STANDARD tiers, and writes them into a resources folder."""

import argparse
import sys
from pathlib import Path

import numpy as np
from onnx import TensorProto, checker, helper, numpy_helper

import pack_model
from tflite_reader import read_network
from tflite_to_onnx import translate

WIDTH, HEIGHT = 256, 144
FRAME_SHAPE = [1, 3, HEIGHT, WIDTH]
MASK_SHAPE = [1, 1, HEIGHT, WIDTH]
BLOCK = 8  # The library takes a mask as 64 channels, one for each pixel of an 8 x 8 block.
BASIC_BORDER = 4  # Pixels that the BASIC tier's output leaves out on every side.

PRESENCE_BLOCK = 16  # A person is present if the mask fills any square of this size.
MOTION_LEVEL = 12.0  # The mean difference, of 255, from which two frames count as disagreeing.
KEYFRAME_SHARE = 0.75  # The most that the keyframe's mask contributes to a pixel.


class Graph:
    """An ONNX graph under construction, and the features that it takes and gives."""

    def __init__(self):
        self._nodes, self._constants = [], []
        self.features = {"inputs": [], "outputs": []}

    def _name_of(self, operand):
        if isinstance(operand, str):
            return operand
        values = np.asarray(operand)
        values = values.astype(np.float32 if values.dtype.kind == "f" else np.int64)
        self._constants.append(numpy_helper.from_array(values, f"constant{len(self._constants)}"))
        return self._constants[-1].name

    def node(self, op_type, *operands, **attributes):
        """Operands are names of values or constants. Returns the name of the result."""
        result = f"value{len(self._nodes)}"
        names = [self._name_of(operand) for operand in operands]
        self._nodes.append(helper.make_node(op_type, names, [result], **attributes))
        return result

    def image_input(self, name, shape):
        self.features["inputs"].append({"name": name, "kind": "image", "shape": shape})
        return name

    def array_output(self, name, value, shape):
        self._nodes.append(helper.make_node("Reshape", [value, self._name_of(shape)], [name]))
        self.features["outputs"].append({"name": name, "kind": "array", "shape": shape})

    def serialize(self):
        inputs, outputs = ([helper.make_tensor_value_info(f["name"], TensorProto.FLOAT, f["shape"])
                            for f in self.features[side]] for side in ("inputs", "outputs"))
        graph = helper.make_graph(self._nodes, "segmentation", inputs, outputs, self._constants)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)])
        checker.check_model(model, full_check=True)
        return model.SerializeToString()


def segment(graph, network, frame):
    """The frame's mask, 0 to 1."""
    return translate(network, graph, graph.node("Mul", frame, 1 / 255))


def output_mask(graph, mask, border=0):
    if border:
        ends = [HEIGHT - border, WIDTH - border]
        mask = graph.node("Slice", mask, [border, border], ends, [2, 3])
    rows, columns = (HEIGHT - 2 * border) // BLOCK, (WIDTH - 2 * border) // BLOCK
    blocks = graph.node("Reshape", mask, [rows, BLOCK, columns, BLOCK])
    channels = graph.node("Transpose", blocks, perm=[1, 3, 0, 2])
    graph.array_output("output", channels, [1, BLOCK * BLOCK, rows, columns])


def one_minus(graph, value):
    return graph.node("Add", graph.node("Neg", value), 1.0)


def agreement(graph, frame, keyframe):
    """1 where the frames are alike around a pixel, falling to 0 where something has moved."""
    difference = graph.node("Abs", graph.node("Sub", frame, keyframe))
    average = np.full((1, 3, 3, 3), 1 / (27 * MOTION_LEVEL))
    motion = graph.node("Conv", difference, average, kernel_shape=[3, 3], pads=[1, 1, 1, 1])
    return graph.node("Relu", one_minus(graph, motion))


def doubt(graph, mask):
    """0 where the network is sure either way, rising quickly to 1 where it is not."""
    spread = graph.node("Mul", mask, one_minus(graph, mask))
    return graph.node("Tanh", graph.node("Mul", spread, 32.0))


def build_basic(graph, network):
    mask = segment(graph, network, graph.image_input("input", FRAME_SHAPE))
    output_mask(graph, mask, BASIC_BORDER)


def build_base(graph, network):
    mask = segment(graph, network, graph.image_input("input", FRAME_SHAPE))
    output_mask(graph, mask)
    square = [PRESENCE_BLOCK, PRESENCE_BLOCK]
    coverage = graph.node("AveragePool", mask, kernel_shape=square, strides=square)
    graph.array_output("human_prob", graph.node("GlobalMaxPool", coverage), [1, 1])


def build_temporal(graph, network):
    """Leans on the keyframe's mask only where nothing has moved and the network is in doubt. The
    second condition keeps a ghost out of flat areas, in which movement does not show."""
    frame = graph.image_input("input1", FRAME_SHAPE)
    keyframe = graph.image_input("input2", FRAME_SHAPE)
    key_mask = graph.node("Mul", graph.image_input("input3", MASK_SHAPE), 1 / 255)
    mask = segment(graph, network, frame)

    trust = graph.node("Mul", agreement(graph, frame, keyframe), doubt(graph, mask))
    pull = graph.node("Mul", graph.node("Sub", key_mask, mask), KEYFRAME_SHARE)
    output_mask(graph, graph.node("Add", mask, graph.node("Mul", pull, trust)))


# Name, version and builder. The versions are the lowest that the library accepts.
MODELS = [("bgr_mac_basic", "109.20240828", build_basic),
          ("bgr_mac", "101.20240610", build_base),
          ("afn_mac", "102.20240610", build_temporal)]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("network", type=Path, help="a .tflite file")
    parser.add_argument("resources", type=Path, help="the folder to write the models into")
    arguments = parser.parse_args()

    network = read_network(arguments.network.read_bytes())
    shapes = (network.input.shape, network.output.shape)
    if shapes != ([1, HEIGHT, WIDTH, 3], [1, HEIGHT, WIDTH, 1]):
        raise ValueError(f"the network must turn a {WIDTH} x {HEIGHT} RGB picture into a mask")
    for name, version, build in MODELS:
        graph = Graph()
        build(graph, network)
        pack_model.write(arguments.resources / name / f"{version}.mlmodelc",
                         pack_model.pack_onnx(graph.serialize(), graph.features))


if __name__ == "__main__":
    try:
        main()
    except (OSError, ValueError) as error:
        sys.exit(f"error: {error}")
