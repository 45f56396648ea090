"""Writes ONNX's backend node tests as case folders of the runtime's kind.

  onnx_node_cases.py OUTPUT

The tests come from the python3-onnx package, whose generator writes each one as a model and a set
of protobuf tensors. Each becomes a folder under OUTPUT named after the test, holding what
LoadCompiledModel reads ("model.espresso.net", the ONNX bytes, and "model.espresso.shape", the
feature description) with "input<i>.raw" and "expected<i>.raw" as little-endian float32 in the
order of the description. The graph changes only where a caller of a compiled model could not
reach it otherwise:

- An input that is not of float32 becomes an initializer that holds the test's value, and so does
  one without elements, which a feature cannot describe.
- A rank-0 input is fed as a feature of one element and reshaped to a scalar inside the graph; a
  rank-0 output is reshaped to one element.
- An output that is not of float32 is cast to float32 under its own name.
- A graph with no input left is given one that nothing reads, since a description needs one.

A test that still cannot be described (sequences, strings, outputs without elements, ...) gets a
file "undescribable" that says why, in place of the model.
"""

import json
import shutil
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np

# The package's generators still use the aliases that NumPy 1.24 removed.
with warnings.catch_warnings():
    warnings.simplefilter("ignore")  # NumPy's notice that the names will come back as scalars.
    for alias, kind in {"float": float, "int": int, "bool": bool, "object": object}.items():
        if not hasattr(np, alias):
            setattr(np, alias, kind)

import onnx  # noqa: E402  (after the aliases, which its test cases read as they are imported)
from onnx import TensorProto, helper, numpy_helper  # noqa: E402
from onnx.backend.test import cmd_tools  # noqa: E402

MAX_RANK = 8  # Of a feature; see the feature description's reader.
PLACEHOLDER = "unread_input"


class Undescribable(Exception):
    """A test that no feature description can express."""


def generate(folder):
    """Runs the package's own generator, which writes node, model and real-model tests."""
    saved = sys.argv
    sys.argv = ["cmd_tools", "generate-data", "-o", str(folder)]
    try:
        cmd_tools.main()
    finally:
        sys.argv = saved


def read_tensor(path, info):
    """The proto, which keeps element types that NumPy lacks, and its array.

    The package writes a bfloat16 value as its bits in a uint16 tensor; the declaration of the value
    in the graph tells them apart, and NumPy then reads it as float32.
    """
    tensor = TensorProto()
    tensor.ParseFromString(path.read_bytes())
    declared = info.type.tensor_type.elem_type
    if declared == TensorProto.BFLOAT16 and tensor.data_type == TensorProto.UINT16:
        tensor.data_type = TensorProto.BFLOAT16
    return tensor, numpy_helper.to_array(tensor)


def graphs_of(graph):
    """The graph and every subgraph below it, which may name the outer graph's values."""
    yield graph
    for node in graph.node:
        for attribute in node.attribute:
            if attribute.type == onnx.AttributeProto.GRAPH:
                yield from graphs_of(attribute.g)
            for sub in attribute.graphs:
                yield from graphs_of(sub)


def rename_uses(graph, old, new):
    """Makes every node that reads `old`, in the graph and its subgraphs, read `new`."""
    for each in graphs_of(graph):
        for node in each.node:
            for i, name in enumerate(node.input):
                if name == old:
                    node.input[i] = new


def rename_producer(graph, old, new):
    """Renames the value `old` where the top graph produces it: node, initializer or input."""
    for node in graph.node:
        for i, name in enumerate(node.output):
            if name == old:
                node.output[i] = new
    for initializer in graph.initializer:
        if initializer.name == old:
            initializer.name = new
    for value in graph.input:
        if value.name == old:
            value.name = new
    rename_uses(graph, old, new)


def shape_constant(graph, name, extents):
    graph.initializer.append(numpy_helper.from_array(np.asarray(extents, np.int64), name))


def check_feature(kind, name, value):
    if value.dtype.kind in "OSU":
        raise Undescribable(f"{kind} '{name}' holds strings")
    if value.ndim > MAX_RANK:
        raise Undescribable(f"{kind} '{name}' has rank {value.ndim}")


def fits(info, shape):
    """Whether a declared input takes an array of this shape: its fixed extents agree."""
    if not info.type.tensor_type.HasField("shape"):
        return True
    dims = info.type.tensor_type.shape.dim
    return len(dims) == len(shape) and all(
        not dim.HasField("dim_value") or dim.dim_value == extent for dim, extent in zip(dims, shape))


def convert_inputs(graph, values, ir_version):
    """Turns the inputs that a feature cannot carry into initializers; returns the features.

    `values` holds a tensor for each input that is not an initializer already, in their order.
    """
    features = []
    initialized = {initializer.name for initializer in graph.initializer}
    declared = list(graph.input)
    del graph.input[:]
    graph.input.extend(info for info in declared if info.name in initialized)
    fed = [info for info in declared if info.name not in initialized]
    for info, (proto, value) in zip(fed, values):
        if proto.data_type != TensorProto.FLOAT or value.size == 0:
            proto.name = info.name
            graph.initializer.append(proto)
            if ir_version < 4:  # Where every initializer is listed among the inputs too.
                graph.input.append(info)
            continue
        check_feature("input", info.name, value)
        if not fits(info, value.shape):  # A few tests feed another shape than they declare.
            info = helper.make_tensor_value_info(info.name, TensorProto.FLOAT, value.shape)
        if value.ndim == 0:
            inner = info.name + "_scalar"
            rename_uses(graph, info.name, inner)
            shape_constant(graph, inner + "_shape", [])
            graph.node.insert(0, helper.make_node("Reshape", [info.name, inner + "_shape"],
                                                  [inner]))
            info = helper.make_tensor_value_info(info.name, TensorProto.FLOAT, [1])
            value = value.reshape(1)
        graph.input.append(info)
        features.append((info.name, value))
    if not features:
        graph.input.append(helper.make_tensor_value_info(PLACEHOLDER, TensorProto.FLOAT, [1]))
        features.append((PLACEHOLDER, np.zeros(1, np.float32)))
    return features


def convert_outputs(graph, values, opset):
    """Casts and reshapes the outputs into float32 features; returns them."""
    cast_target = TensorProto.FLOAT if opset >= 6 else "FLOAT"  # Named by a string before 6.
    features = []
    for info, (proto, value) in zip(list(graph.output), values):
        check_feature("output", info.name, value)
        if value.size == 0:
            raise Undescribable(f"output '{info.name}' has no elements")
        name = info.name
        if proto.data_type != TensorProto.FLOAT:
            inner = name + "_uncast"
            rename_producer(graph, name, inner)
            graph.node.append(helper.make_node("Cast", [inner], [name], to=cast_target))
        if value.ndim == 0:
            inner = name + "_scalar"
            rename_producer(graph, name, inner)
            shape_constant(graph, name + "_shape", [1])
            graph.node.append(helper.make_node("Reshape", [inner, name + "_shape"], [name]))
        value = value.astype(np.float32).reshape(value.shape or (1,))
        info.CopyFrom(helper.make_tensor_value_info(name, TensorProto.FLOAT, value.shape))
        features.append((name, value))
    return features


def describe(features):
    return [{"name": name, "kind": "array", "shape": list(value.shape)} for name, value in features]


def standard_opset(model):
    versions = [entry.version for entry in model.opset_import if entry.domain in ("", "ai.onnx")]
    return versions[0] if versions else 0


def convert(test, folder):
    """Writes one test's folder, or its "undescribable" file."""
    folder.mkdir(parents=True)
    data = test / "test_data_set_0"
    model = onnx.load(str(test / "model.onnx"))
    graph = model.graph
    initialized = {initializer.name for initializer in graph.initializer}
    try:
        for info in [*graph.input, *graph.output]:
            kind = info.type.WhichOneof("value")
            if kind != "tensor_type":
                raise Undescribable(f"'{info.name}' is of {kind.replace('_type', '')} type")
        fed = [info for info in graph.input if info.name not in initialized]
        inputs = [read_tensor(data / f"input_{i}.pb", info) for i, info in enumerate(fed)]
        outputs = [read_tensor(data / f"output_{i}.pb", info) for i, info in enumerate(graph.output)]
        input_features = convert_inputs(graph, inputs, model.ir_version)
        output_features = convert_outputs(graph, outputs, standard_opset(model))
    except Undescribable as why:
        (folder / "undescribable").write_text(f"{why}\n")
        return
    description = {"inputs": describe(input_features), "outputs": describe(output_features)}
    (folder / "model.espresso.net").write_bytes(model.SerializeToString())
    (folder / "model.espresso.shape").write_text(json.dumps(description))
    for i, (_, value) in enumerate(input_features):
        (folder / f"input{i}.raw").write_bytes(value.astype("<f4").tobytes())
    for i, (_, value) in enumerate(output_features):
        (folder / f"expected{i}.raw").write_bytes(value.astype("<f4").tobytes())


def main():
    root = Path(sys.argv[1])
    shutil.rmtree(root, ignore_errors=True)
    with tempfile.TemporaryDirectory() as scratch:
        generate(scratch)
        tests = sorted((Path(scratch) / "node").glob("test_*"))
        for test in tests:
            try:
                convert(test, root / test.name)
            except Exception as error:  # A fault of this script, to be named in the build's log.
                raise RuntimeError(f"{test.name}: {error}") from error


if __name__ == "__main__":
    main()
