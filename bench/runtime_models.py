"""Lays out the networks that runtime_bench times, each as NAME.onnx and as a folder NAME/ that
LoadCompiledModel reads; the ONNX files also suit other runtimes, for comparison.

  runtime_models.py CASES DEMO_RESOURCES OUTPUT

CASES holds the runtime's test cases, whose networks are taken as they are. The demo's STANDARD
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


if __name__ == "__main__":
    main()
