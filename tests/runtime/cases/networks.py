"""Whole networks, which show that the operators work together."""

import torch

from case_library import Module


def small_classifier():
    return torch.nn.Sequential(
        torch.nn.Conv2d(3, 8, 3, stride=2, padding=1), torch.nn.BatchNorm2d(8), torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(), torch.nn.Linear(8, 5))


CASES = [
    Module("small_classifier", small_classifier(), [(1, 3, 16, 16)]),
]
