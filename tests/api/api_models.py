"""The cheapest models that serve a method, for tests of everything around the networks."""

import numpy as np

from onnx_fixture import Model

FRAME = [1, 3, 144, 256]
GRID = [1, 64, 18, 32]


def everywhere(model, image, channels=3):
    """A mask that is 1 everywhere."""
    return model.conv(image, np.zeros([64, channels, 1, 1]), np.ones(64), strides=[8, 8])


base = Model()
frame = base.input("input", "image", FRAME)
base.output("output", "array", GRID, everywhere(base, frame))
base.output("human_prob", "array", [1, 1, 1, 1],
            base.conv(frame, np.zeros([1, 3, 1, 1]), [1], strides=FRAME[2:]))
base.save("bgr_mac")

temporal = Model()
temporal.output("output", "array", GRID, temporal.op(
    "Max", everywhere(temporal, temporal.input("input1", "image", FRAME)),
    everywhere(temporal, temporal.input("input3", "image", [1, 1, *FRAME[2:]]), 1)))
temporal.save("afn_mac")

gesture = Model()
gesture.output("output", "array", [1, 2], gesture.dense(
    gesture.input("input", "image", [1, 3, 2, 2]), np.zeros([2, 12]), [1, 1]))
gesture.save("gesture_cls")

unknown = Model()
unknown.output("output", "array", [1, 2], unknown.op("Unheard", unknown.input("x", "array", [1, 2])))
unknown.save("unknown_operator")
