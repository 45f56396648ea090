"""Model-local functions: networks exported with each kind of module as a function, and functions
written by hand that take attributes of their calls, leave operands and results out, pass an
operand through and call one another."""

import numpy as np
import onnx
import torch
import torch.nn.functional as F
from onnx import helper

from case_library import Graph, Module, Refused


class Block(torch.nn.Module):
    def __init__(self, channels):
        super().__init__()
        self.conv = torch.nn.Conv2d(channels, channels, 3, padding=1)
        self.norm = torch.nn.BatchNorm2d(channels)
        with torch.no_grad():
            self.norm.running_mean.normal_()
            self.norm.running_var.uniform_(0.5, 2)

    def forward(self, x):
        return F.relu(self.norm(self.conv(x)) + x)


class Stack(torch.nn.Module):
    """Two blocks of one kind between a stem and a head: the block is written once and called
    twice, and calls the functions of its convolution and normalisation."""

    def __init__(self):
        super().__init__()
        self.stem = torch.nn.Conv2d(3, 8, 3, padding=1)
        self.blocks = torch.nn.Sequential(Block(8), Block(8))
        self.head = torch.nn.Linear(8, 5)

    def forward(self, x):
        return self.head(self.blocks(F.relu(self.stem(x))).mean((2, 3)))


def local(name, inputs, outputs, nodes, attributes=()):
    return helper.make_function("local", name, inputs, outputs, nodes,
                                [helper.make_opsetid("", 17), helper.make_opsetid("local", 1)],
                                list(attributes))


def call(name, inputs, outputs, node_name, **attributes):
    return helper.make_node(name, inputs, outputs, node_name, domain="local", **attributes)


def referring(node, name, to, kind):
    """The node with attribute `name` taken from its function's attribute `to`."""
    attribute = onnx.AttributeProto(name=name, ref_attr_name=to, type=kind)
    node.attribute.append(attribute)
    return node


BENT = local("Bent", ["x"], ["y"], [
    referring(helper.make_node("LeakyRelu", ["x"], ["y"]), "alpha", "slope",
              onnx.AttributeProto.FLOAT)], ["slope"])
# Bent within it takes this function's slope; the second result is the first operand.
BOUNDED = local("Bounded", ["x", "low", "high"], ["y", "x"], [
    referring(call("Bent", ["x"], ["bent"], "bend"), "slope", "slope", onnx.AttributeProto.FLOAT),
    helper.make_node("Clip", ["bent", "low", "high"], ["y"])], ["slope"])
AGAIN = local("Again", ["x"], ["y"], [call("Again", ["x"], ["y"], "inner")])


def leaky(x, slope):
    return np.where(x >= 0, x, x * slope)


CASES = [
    Module("local_functions_of_exported_blocks", Stack(), [(2, 3, 9, 11)], opset=15,
           as_functions=True),
    Module("local_functions_of_an_exported_encoder",
           torch.nn.TransformerEncoderLayer(16, 2, 32, dropout=0.0, batch_first=True),
           [(2, 7, 16)], opset=15, as_functions=True),
    # The second call takes no slope, no bounds and leaves its second result out.
    Graph("local_functions_with_attributes_and_left_out_operands",
          [call("Bounded", ["x", "low"], ["r", "p"], "first", slope=0.25),
           call("Bounded", ["r"], ["s"], "second"),
           helper.make_node("Add", ["s", "p"], ["out"])],
          {"x": (3, 8)},
          lambda x: leaky(np.maximum(leaky(x, 0.25), -0.5), 0.01) + x,
          constants={"low": np.float32(-0.5)}, functions=[BENT, BOUNDED]),
    Refused(Graph("local_function_calling_itself", [call("Again", ["x"], ["y"], "outer")],
                  {"x": (2, 3)}, lambda x: x, functions=[AGAIN], checked=False),
            "Again", "within itself"),
]
