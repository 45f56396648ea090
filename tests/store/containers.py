"""Containers written by the command line of tools/pack_model.py."""

import subprocess
import sys
import tempfile
from pathlib import Path

import pack_model

FIXTURES = Path(sys.argv[1])

with tempfile.TemporaryDirectory() as folder:
    graph, companion = Path(folder, "graph"), Path(folder, "companion")
    graph.write_bytes(bytes(range(256)))
    companion.write_text('{"second": 2}')
    for kind, output, *options in [("onnx", "packed.mlmodelc"), ("ir", "ir.bin"),
                                   ("yaml", "yaml.bin"),
                                   ("ir", "future.bin", "--min-library", "99.0.0")]:
        subprocess.run([sys.executable, pack_model.__file__, kind, graph, companion,
                        FIXTURES / output, *options], check=True)
