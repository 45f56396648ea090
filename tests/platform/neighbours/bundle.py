"""Fills the resources of the bundle that the test program lives in."""

import numpy as np

from onnx_fixture import Model

RESOURCES = "../Contents/Frameworks/libqimFramework.framework/Resources"

# Sums the bytes of a 2 x 2 image's colours.
gesture = Model()
gesture.output("output", "array", [1, 1],
               gesture.dense(gesture.input("input", "image", [1, 3, 2, 2]), np.ones([1, 12])))
gesture.save(f"{RESOURCES}/gesture_cls/gesture_cls.mlmodelc/net")

# Refused: Mul takes operands of one type.
refused = Model()
refused.output("output", "array", [1, 2], refused.op(
    "Mul", refused.input("input", "array", [1, 2]), refused.constant([[1, 0]], bool)))
refused.save(f"{RESOURCES}/flm/flm.mlmodelc/net")
