"""Lays out the networks that runtime_bench times, each as NAME.onnx and as a folder NAME/ that
LoadCompiledModel reads; the ONNX files also suit other runtimes, for comparison.

  runtime_models.py CASES DEMO_RESOURCES OUTPUT EXPORTED

CASES holds the runtime's test cases, whose networks are taken as they are; a few layers that
weigh too much for a test case are exported here, with random weights, and so is a quantized
classifier (quantized_network.py). The demo's STANDARD
model is taken from its container in DEMO_RESOURCES where scripts/demo has put it there, with its
image input declared as an array, so that the bare network is timed. EXPORTED holds the
full-size networks of table_networks.py, linked rather than copied since they weigh 240 MB.
"""

import json
import os
import shutil
import struct
import sys
from pathlib import Path

NETWORKS = ["mobilenet_v2_96", "resnet18_96", "lraspp_256x144", "lstm_672"]
HEADER_BYTES = 27  # The magic, two section lengths and the oldest library's version.
TABLE_BYTES = 256


def unpack(container):
    """The ONNX bytes and the feature description of a compiled model's container."""
    first, second = struct.unpack_from("<2I", container, 7)
    table = container[HEADER_BYTES:HEADER_BYTES + TABLE_BYTES]
    start = HEADER_BYTES + TABLE_BYTES
    onnx = container[start:start + first].translate(table)
    features = json.loads(container[start + first:start + first + second].translate(table))
    return onnx, features


def lay_out(output, name, onnx, features):
    (output / f"{name}.onnx").write_bytes(onnx)
    folder = output / name
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "model.espresso.net").write_bytes(onnx)
    (folder / "model.espresso.shape").write_text(json.dumps(features))


def linked(output, exported):
    """Each NAME.onnx of EXPORTED, with its NAME.shape, laid out under links to its bytes."""
    for source in sorted(exported.glob("*.onnx")):
        name = source.stem
        folder = output / name
        folder.mkdir(parents=True)
        for target in (output / f"{name}.onnx", folder / "model.espresso.net"):
            os.link(source, target)
        shutil.copyfile(exported / f"{name}.shape", folder / "model.espresso.shape")


def exported(output):
    """Layers timed alone: dilated convolutions wide beside a small map, a dense 3 x 3
    convolution of as many channels as a line detector's middle layers, and a projection of a
    batch of rows by a constant matrix."""
    import io

    import torch

    class Pyramid(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.branches = torch.nn.ModuleList(
                torch.nn.Conv2d(960, 256, 3, padding=rate, dilation=rate) for rate in (12, 24, 36))

        def forward(self, x):
            return torch.cat([branch(x) for branch in self.branches], 1)

    class Projection(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.weight = torch.nn.Parameter(torch.randn(256, 768) / 16)

        def forward(self, x):
            return torch.matmul(x, self.weight)

    torch.manual_seed(0)
    for name, module, shape in [("dilated_pyramid_9x16", Pyramid(), (1, 960, 9, 16)),
                                ("dense_3x3_64_80x80", torch.nn.Conv2d(64, 64, 3, padding=1),
                                 (1, 64, 80, 80)),
                                ("batched_projection", Projection(), (64, 1, 256))]:
        sample = torch.rand(shape)
        buffer = io.BytesIO()
        torch.onnx.export(module.eval(), sample, buffer, opset_version=13,
                          input_names=["input0"], output_names=["output0"])
        result = module(sample)
        features = {"inputs": [{"name": "input0", "kind": "array", "shape": list(shape)}],
                    "outputs": [{"name": "output0", "kind": "array",
                                 "shape": list(result.shape)}]}
        lay_out(output, name, buffer.getvalue(), features)


def normalised_blocks(output):
    """Blocks of a zero Pad, a 3 x 3 convolution, an inference BatchNormalization and a ReLU, as
    trained classifiers of text lines are exported: 48 x 192, 3 to 128 channels, random weights.
    Built node by node, since the exporter would merge the normalisations itself."""
    import numpy as np
    from onnx import TensorProto, helper, numpy_helper

    draw = np.random.default_rng(0)
    nodes, constants, value, width = [], [], "input0", 3
    for k, (out, pool) in enumerate([(32, True), (64, True), (96, False), (96, True),
                                     (128, False), (128, False)]):
        parameters = {"w": draw.standard_normal((out, width, 3, 3)) / np.sqrt(9 * width),
                      "scale": draw.uniform(0.5, 1.5, out), "bias": draw.uniform(-0.2, 0.2, out),
                      "mean": draw.uniform(-0.5, 0.5, out), "var": draw.uniform(0.5, 2, out)}
        parameters = {f"{name}{k}": array.astype(np.float32) for name, array in parameters.items()}
        parameters[f"pads{k}"] = np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64)
        constants += [numpy_helper.from_array(array, name) for name, array in parameters.items()]
        nodes += [helper.make_node("Pad", [value, f"pads{k}"], [f"padded{k}"]),
                  helper.make_node("Conv", [f"padded{k}", f"w{k}"], [f"conv{k}"]),
                  helper.make_node("BatchNormalization", [f"conv{k}"] + [
                      f"{name}{k}" for name in ("scale", "bias", "mean", "var")], [f"norm{k}"]),
                  helper.make_node("Relu", [f"norm{k}"], [f"relu{k}"])]
        value, width = f"relu{k}", out
        if pool:
            nodes.append(helper.make_node("MaxPool", [value], [f"pool{k}"], kernel_shape=[2, 2],
                                          strides=[2, 2]))
            value = f"pool{k}"
    nodes.append(helper.make_node("GlobalAveragePool", [value], ["output0"]))
    shape, result = [1, 3, 48, 192], [1, width, 1, 1]
    graph = helper.make_graph(
        nodes, "normalised_blocks",
        [helper.make_tensor_value_info("input0", TensorProto.FLOAT, shape)],
        [helper.make_tensor_value_info("output0", TensorProto.FLOAT, result)], constants)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    features = {"inputs": [{"name": "input0", "kind": "array", "shape": shape}],
                "outputs": [{"name": "output0", "kind": "array", "shape": result}]}
    lay_out(output, "normalised_blocks_48x192", model.SerializeToString(), features)


def quantized(output):
    """A quantized classifier at the size at which other runtimes are usually compared."""
    sys.path.insert(0, str(Path(__file__).parent))
    from quantized_network import quantized_mobilenet_v2

    lay_out(output, "quantized_mobilenet_v2_224", *quantized_mobilenet_v2((1, 3, 224, 224)))


def main():
    cases, resources, output, full_size = (Path(argument) for argument in sys.argv[1:5])
    shutil.rmtree(output, ignore_errors=True)
    output.mkdir(parents=True)
    for name in NETWORKS:
        case = cases / name
        lay_out(output, name, (case / "model.espresso.net").read_bytes(),
                json.loads((case / "model.espresso.shape").read_text()))
    for container in sorted(resources.glob("bgr_mac/*.mlmodelc/net.bin"))[:1]:
        onnx, features = unpack(container.read_bytes())
        for feature in features["inputs"]:
            feature["kind"] = "array"
        lay_out(output, "demo_standard", onnx, features)
    exported(output)
    normalised_blocks(output)
    quantized(output)
    linked(output, full_size)


if __name__ == "__main__":
    main()
