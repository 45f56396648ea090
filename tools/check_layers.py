#!/usr/bin/python3
"""Fails when one of the given sources includes a header from a folder above its own, or a
third-party header outside the one folder that wraps that library."""

import re
import sys

# From the top down.
LAYERS = ["core", "methods", "core/method", "models", "loaders", "engine", "networks",
          "models/store", "runtime", "kernels", "cpu", "core/base", "platform", "include"]
CONFINED = {"onnx/": "runtime/", "oneapi/": "engine/mkl/", "dnnl": "engine/mkl/",
            "pugixml": "loaders/", "yaml-cpp/": "loaders/", "xnnpack.h": "runtime/xnnpack/",
            "pthreadpool.h": "runtime/xnnpack/"}
INCLUDE = re.compile(r'#include [<"](.+?)[>"]')


def layer_of(path):
    """The position in LAYERS of the folder that holds path, or None outside the library."""
    folders = [folder for folder in LAYERS if path.startswith(folder + "/")]
    return LAYERS.index(max(folders, key=len)) if folders else None


def faults_in(path):
    own = layer_of(path)
    if own is None:
        return
    with open(path, encoding="utf-8") as source:
        headers = INCLUDE.findall(source.read())
    for header in headers:
        other = layer_of(header)
        if other is not None and other < own:
            yield f"{path}: {header} lies above {LAYERS[own]}/"
        for prefix, folder in CONFINED.items():
            if header.startswith(prefix) and not path.startswith(folder):
                yield f"{path}: only {folder} may include {header}"


if __name__ == "__main__":
    sys.exit("\n".join(fault for path in sys.argv[1:] for fault in faults_in(path)) or 0)
