"""Lays out the networks that runtime_bench times, each as NAME.onnx and as a folder NAME/ that
LoadCompiledModel reads; the ONNX files also suit other runtimes, for comparison.

  runtime_models.py CASES DEMO_RESOURCES OUTPUT

CASES holds the runtime's test cases, whose networks are taken as they are; a few layers that
weigh too much for a test case are exported here, with random weights, and so is a quantized
classifier (quantized_network.py). The demo's STANDARD
model is taken from its container in DEMO_RESOURCES where scripts/demo has put it there, with its
image input declared as an array, so that the bare network is timed.
"""

import json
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


def exported(output):
    """Layers timed alone: dilated convolutions wide beside a small map, and a projection of a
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


def quantized(output):
    """A quantized classifier at the size at which other runtimes are usually compared."""
    sys.path.insert(0, str(Path(__file__).parent))
    from quantized_network import quantized_mobilenet_v2

    lay_out(output, "quantized_mobilenet_v2_224", *quantized_mobilenet_v2((1, 3, 224, 224)))


def main():
    cases, resources, output = (Path(argument) for argument in sys.argv[1:4])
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
    quantized(output)


if __name__ == "__main__":
    main()
