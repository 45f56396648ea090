#!/usr/bin/python3
"""Packs a model into the container that the library reads.

  pack_model.py onnx model.onnx features.json 101.20240610.mlmodelc   (the COREML backend)
  pack_model.py ir   graph.xml  weights.bin   101.20240610.bin        (the MKLDNN backend)
  pack_model.py yaml graph.yaml weights.bin   134.20250101.bin        (the MKLDNN backend)

features.json names the inputs and outputs of the ONNX graph:

  {"inputs":  [{"name": "input",  "kind": "image", "shape": [1, 3, 144, 256]}],
   "outputs": [{"name": "output", "kind": "array", "shape": [1, 64, 18, 32]}]}

An input is an "image" or an "array"; an output is an "array", an "image8" or an "image16".
As a module it offers pack, pack_onnx and write.
"""

import argparse
import json
import struct
import sys
from pathlib import Path

MAGICS = {"onnx": b"MLMODEL", "ir": b"OVMODEL", "yaml": b"QVMODEL"}
MAX_FILE_BYTES = 50 << 20
FIRST_LIBRARY = (1, 0, 0)

# A container carries its own table, so any permutation serves; an odd factor makes this one.
DECODE = bytes((167 * stored + 13) % 256 for stored in range(256))
ENCODE = bytes(DECODE.index(plain) for plain in range(256))


def pack(kind, section1, section2, min_library=FIRST_LIBRARY):
    """The container of a kind in MAGICS, for libraries from (major, minor, patch) on."""
    header = MAGICS[kind] + struct.pack("<5I", len(section1), len(section2), *min_library)
    stored2 = section2.translate(ENCODE) if kind == "onnx" else section2
    container = header + DECODE + section1.translate(ENCODE) + stored2
    if len(container) > MAX_FILE_BYTES:
        raise ValueError(f"the container would hold {len(container)} bytes; "
                         f"the library reads at most {MAX_FILE_BYTES}")
    return container


def pack_onnx(model, features, min_library=FIRST_LIBRARY):
    """The container of a serialised ONNX model and the dictionary that describes its features."""
    return pack("onnx", model, json.dumps(features).encode(), min_library)


def write(path, container):
    """Writes the file, or "net.bin" inside a path that ends in ".mlmodelc", and returns it."""
    path = Path(path)
    if path.suffix == ".mlmodelc":
        path /= "net.bin"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(container)
    return path


def version(text):
    numbers = tuple(int(piece) for piece in text.split("."))
    if len(numbers) != 3 or not all(0 <= number < 1 << 32 for number in numbers):
        raise ValueError(text)
    return numbers


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=MAGICS)
    parser.add_argument("graph", type=Path, help="the ONNX model, IR XML or graph YAML")
    parser.add_argument("companion", type=Path, help="the feature description, or the weights")
    parser.add_argument("output", type=Path, help="a file, or for onnx a .mlmodelc folder")
    parser.add_argument("--min-library", type=version, default=FIRST_LIBRARY, metavar="X.Y.Z",
                        help="the oldest library that may read the model (default: 1.0.0)")
    args = parser.parse_args()
    try:
        graph, companion = args.graph.read_bytes(), args.companion.read_bytes()
        if args.kind == "onnx":
            json.loads(companion)  # The library would only answer with a code.
        write(args.output, pack(args.kind, graph, companion, args.min_library))
    except (OSError, ValueError) as error:
        sys.exit(f"error: {error}")


if __name__ == "__main__":
    main()
