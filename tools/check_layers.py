#!/usr/bin/python3
"""Fails when one of the given sources includes a header from a top-level folder that is not below
its own, or a third-party header outside the one folder that wraps that library."""

import re
import sys

# The library's folders, from the top down: a folder includes only folders after it.
LAYERS = ["api", "methods", "models", "coreml", "engine", "graph", "runtime", "network", "store",
          "kernels", "dnnl", "cpu", "base", "platform", "include"]
# Folders beside the library, which may include any of it.
OUTSIDE = ["bench", "build", "examples", "fuzz", "tests", "tools"]
# Third-party headers, by a pattern of their names, and the folders that may include them.
CONFINED = [(re.compile(r"onnx/"), ("runtime/",)),
            (re.compile(r"oneapi/|dnnl[._]"), ("dnnl/", "engine/mkl/", "runtime/dnnl/")),
            (re.compile(r"pugixml"), ("graph/loaders/",)),
            (re.compile(r"yaml-cpp/"), ("graph/loaders/",)),
            (re.compile(r"xnnpack\.h|pthreadpool\.h"), ("runtime/xnnpack/",))]
INCLUDE = re.compile(r'#include [<"](.+?)[>"]')


def layer_of(path):
    """The position in LAYERS of the top-level folder that holds path, or None outside the
    library."""
    top = path.split("/", 1)[0]
    return LAYERS.index(top) if "/" in path and top in LAYERS else None


def faults_in(path):
    own = layer_of(path)
    if own is None:
        top = path.split("/", 1)[0]
        if "/" in path and top not in OUTSIDE:
            yield f"{path}: {top}/ is not a layer; add it to LAYERS in {sys.argv[0]}"
        return
    with open(path, encoding="utf-8") as source:
        headers = INCLUDE.findall(source.read())
    for header in headers:
        other = layer_of(header)
        if other is not None and other < own:
            yield f"{path}: {header} lies above {LAYERS[own]}/"
        for pattern, folders in CONFINED:
            if pattern.match(header) and not path.startswith(folders):
                yield f"{path}: only {' and '.join(folders)} may include {header}"


if __name__ == "__main__":
    sys.exit("\n".join(fault for path in sys.argv[1:] for fault in faults_in(path)) or 0)
