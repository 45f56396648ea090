"""Writes the cases of every family file into the folder named by the first argument.

  generate_cases.py OUTPUT [FAMILY...]     (by default every family)
"""

import importlib
import sys
import warnings

import torch

from case_library import write_all

FAMILIES = ["structural", "elementwise", "integers", "heavy", "accelerated", "networks",
            "opset_versions", "functions_and_sampling", "control_flow", "indexing", "quantized",
            "folding", "shuffles", "attention", "local_functions"]


def main():
    torch.manual_seed(0)  # For the weights of the modules, drawn as each family file is read.
    warnings.simplefilter("ignore")  # The exporter's advice on training modes and the like.
    families = sys.argv[2:] or FAMILIES
    cases = [case for family in families for case in importlib.import_module(family).CASES]
    write_all(sys.argv[1], cases)


if __name__ == "__main__":
    main()
