"""Declares the runtime's test cases and writes each to a folder that the C++ driver runs.

A case file lists its cases in CASES, a table built from three kinds of row:

    Module("concat_channels", Concat(), [(1, 2, 3, 4), (1, 5, 3, 4)], opset=11)
        A torch module, exported as users export it; PyTorch computes the expected outputs, in
        float64 wherever the module can be cast with .double().
    Graph("cumsum_rows", [helper.make_node("CumSum", ["x", "axis"], ["y"])], {"x": (3, 4)},
          lambda x: np.cumsum(x, 0), constants={"axis": np.int64(0)}, opset=14)
        A graph of onnx.helper nodes, whose expected outputs a numpy function computes in float64.
    Refused(Graph("resize_cubic_excluded", ...), "Resize", "exclude_outside")
        A graph or module whose load must be refused with a reason that names the operator, the
        first node of that operator where the node has a name, and the optional words. Its
        reference only gives the shapes of the outputs.

An input is given as a shape, which draws values from a normal distribution seeded by the case's
name, or as an array. Names are those of C++ identifiers, since the driver names its tests by them.

Each case's folder holds what LoadCompiledModel reads ("model.espresso.net", the ONNX bytes, and
"model.espresso.shape", the feature description), "input<i>.raw" and "expected<i>.raw" as
little-endian float32 in the order of the description, or instead a file "refused" that holds the
words that the reason for the refusal must contain, one a line.
"""

import copy
import io
import json
import re
import shutil
import zlib
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import torch
import onnx
from onnx import TensorProto, helper, numpy_helper

# Builds run side by side, and PyTorch's thread pool, one thread a core in each, then spins for
# minutes over work that one thread does in seconds.
torch.set_num_threads(1)

MAX_RANK = 8  # Of a feature; see the feature description's reader.
NAME = re.compile(r"[A-Za-z][A-Za-z0-9_]*")


def draw_inputs(name, inputs):
    """Arrays for a list of shapes or arrays, the same on every run."""
    generator = np.random.default_rng(zlib.crc32(name.encode()))
    return [np.asarray(value, np.float32) if isinstance(value, np.ndarray) else
            generator.standard_normal(value).astype(np.float32) for value in inputs]


def as_float32(value):
    """A reference result as the caller receives it: integers and booleans become floats."""
    array = value.detach().cpu().numpy() if isinstance(value, torch.Tensor) else np.asarray(value)
    return array.astype(np.float32)


def flat(results):
    if isinstance(results, (tuple, list)):
        return [item for result in results for item in flat(result)]
    return [results]


@dataclass
class Built:
    """What a case writes: the model, its feature description and the arrays."""
    onnx: bytes
    features: dict
    inputs: list
    expected: list


def describe(names, arrays):
    return [{"name": name, "kind": "array", "shape": list(array.shape)}
            for name, array in zip(names, arrays)]


def checked_features(name, input_names, inputs, output_names, expected):
    for value in inputs + expected:
        if not 1 <= value.ndim <= MAX_RANK:
            raise ValueError(f"{name}: a feature has rank {value.ndim}, not 1 to {MAX_RANK}")
    return {"inputs": describe(input_names, inputs), "outputs": describe(output_names, expected)}


def export(module, inputs, input_names, output_names, opset=None, as_functions=False):
    """The ONNX bytes of an eval-mode module for float32 arrays, exported as users export; with
    `as_functions`, each kind of submodule as a local function that its uses call."""
    stream = io.BytesIO()
    # Outside no_grad, as users call it: there some layers would trace a fused kernel.
    torch.onnx.export(module, tuple(torch.from_numpy(x) for x in inputs), stream,
                      input_names=input_names, output_names=output_names, opset_version=opset,
                      do_constant_folding=True, export_modules_as_functions=as_functions)
    return stream.getvalue()


def reference(module, inputs):
    """The flat list of an eval-mode module's results, in float64 where it can be cast."""
    with torch.no_grad():
        try:
            double = copy.deepcopy(module).double()
            results = double(*(torch.from_numpy(x).double() for x in inputs))
        except RuntimeError:  # Some operators have no float64 kernel.
            results = module(*(torch.from_numpy(x) for x in inputs))
    return [as_float32(value) for value in flat(results)]


@dataclass
class Module:
    name: str
    module: torch.nn.Module
    inputs: list
    opset: int = None  # None takes the exporter's default.
    as_functions: bool = False

    def build(self):
        self.module.eval()
        inputs = draw_inputs(self.name, self.inputs)
        expected = reference(self.module, inputs)
        input_names = [f"input{i}" for i in range(len(inputs))]
        output_names = [f"output{i}" for i in range(len(expected))]
        onnx_bytes = export(self.module, inputs, input_names, output_names, self.opset,
                            self.as_functions)
        if self.as_functions:
            # The exporter may give a result the name of a function's own output instead.
            output_names = [value.name for value in onnx.load_from_string(onnx_bytes).graph.output]
        features = checked_features(self.name, input_names, inputs, output_names, expected)
        return Built(onnx_bytes, features, inputs, expected)


@dataclass
class Graph:
    name: str
    nodes: list
    inputs: dict  # Name to shape or array, in the graph's order.
    reference: object  # Takes float64 arrays in the order of the inputs; returns one or a tuple.
    constants: dict = field(default_factory=dict)  # Initializers, by name; arrays keep their type.
    opset: int = 17
    outputs: list = None  # By default the values that no node consumes, in the nodes' order.
    checked: bool = True  # False for a graph that the installed onnx package cannot check.
    functions: list = field(default_factory=list)  # Local functions, of the domain "local".

    def build(self):
        inputs = draw_inputs(self.name, list(self.inputs.values()))
        results = flat(self.reference(*(x.astype(np.float64) for x in inputs)))
        expected = [as_float32(value) for value in results]
        output_names = self.outputs or self.unconsumed()
        if len(output_names) != len(expected):
            raise ValueError(f"{self.name}: {len(output_names)} graph outputs "
                             f"({', '.join(output_names)}) but {len(expected)} reference results")
        graph = helper.make_graph(
            self.nodes, self.name,
            [helper.make_tensor_value_info(name, TensorProto.FLOAT, x.shape)
             for name, x in zip(self.inputs, inputs)],
            [helper.make_tensor_value_info(name, element_type(result), value.shape)
             for name, result, value in zip(output_names, results, expected)],
            [numpy_helper.from_array(np.asarray(value), name)
             for name, value in self.constants.items()])
        imports = [helper.make_opsetid("", self.opset)]
        if self.functions:
            imports.append(helper.make_opsetid("local", 1))
        model = helper.make_model(graph, opset_imports=imports, functions=self.functions)
        # A mistake in the table, not in the runtime. The package knows no opset above its own,
        # nor the operators that came later.
        if self.checked and self.opset <= onnx.defs.onnx_opset_version():
            onnx.checker.check_model(model)
        features = checked_features(self.name, list(self.inputs), inputs, output_names, expected)
        return Built(model.SerializeToString(), features, inputs, expected)

    def unconsumed(self):
        consumed = {operand for node in self.nodes for operand in node.input}
        return [name for node in self.nodes for name in node.output
                if name and name not in consumed]


def element_type(result):
    """The type a graph declares for an output: a reference's integer type, or FLOAT."""
    kind = np.asarray(result).dtype
    if kind == np.bool_ or np.issubdtype(kind, np.integer):
        return onnx.mapping.NP_TYPE_TO_TENSOR_TYPE[kind]
    return TensorProto.FLOAT


@dataclass
class Refused:
    case: object  # A Module or a Graph.
    operator: str  # The op_type that the refusal names.
    reason: str = None  # Words that the refusal must contain too, such as an attribute's name.

    @property
    def name(self):
        return self.case.name

    def build(self):
        return self.case.build()

    def words(self, onnx_bytes):
        """What the reason must contain: the operator, its first node's name and the words."""
        nodes = [node for node in onnx.load_from_string(onnx_bytes).graph.node
                 if node.op_type == self.operator]
        if not nodes:
            raise ValueError(f"{self.name}: the graph has no {self.operator} node to refuse")
        words = [self.operator, nodes[0].name, self.reason]
        return [word for word in words if word]


def write_case(folder, case):
    if not NAME.fullmatch(case.name):
        raise ValueError(f"'{case.name}' is not a name the driver can use")
    built = case.build()
    folder.mkdir(parents=True)
    (folder / "model.espresso.net").write_bytes(built.onnx)
    (folder / "model.espresso.shape").write_text(json.dumps(built.features))
    if isinstance(case, Refused):
        (folder / "refused").write_text("\n".join(case.words(built.onnx)) + "\n")
        return
    for i, array in enumerate(built.inputs):
        (folder / f"input{i}.raw").write_bytes(array.astype("<f4").tobytes())
    for i, array in enumerate(built.expected):
        (folder / f"expected{i}.raw").write_bytes(array.astype("<f4").tobytes())


def write_all(root, cases):
    """Writes every case under root, which is emptied first so that removed cases go."""
    root = Path(root)
    names = [case.name for case in cases]
    twice = {name for name in names if names.count(name) > 1}
    if twice:
        raise ValueError(f"cases named twice: {', '.join(sorted(twice))}")
    shutil.rmtree(root, ignore_errors=True)
    for case in cases:
        write_case(root / case.name, case)
