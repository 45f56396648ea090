"""Whole networks as users export them, at the exporter's default opset, with random weights.

Besides the cases, this file offers the networks to the public-interface test and the benchmarks.
"""

import torch
import torchvision

from case_library import Module

CLASSES = 10
LSTM_UNITS = 672  # As the lip-sync method carries its state.
VISEMES, BLEND_SHAPES = 15, 14


def calibrated(network, shape):
    """In eval mode, after fitting each batch norm's statistics to normal inputs of that shape.

    With the initial statistics the activations of a deep network fade to about 1e-9, which
    would compare noise with noise."""
    for layer in network.modules():
        if isinstance(layer, torch.nn.modules.batchnorm._BatchNorm):
            layer.momentum = None  # A plain average over the batches.
    network.train()
    with torch.no_grad():
        for _ in range(3):
            network(torch.randn(4, *shape[1:]))
    return network.eval()


def classifier(name, size=96):
    """A torchvision classifier, by its function's name, for inputs of size x size."""
    network = getattr(torchvision.models, name)(weights=None, num_classes=CLASSES)
    return calibrated(network, (1, 3, size, size))


class Segmenter(torch.nn.Module):
    """LR-ASPP on MobileNetV3: the scores of background and person at the input's resolution."""

    def __init__(self, height=144, width=256):
        super().__init__()
        self.network = torchvision.models.segmentation.lraspp_mobilenet_v3_large(
            weights=None, weights_backbone=None, num_classes=2)
        calibrated(self.network, (1, 3, height, width))

    def forward(self, x):
        return self.network(x)["out"]


def pyramid_head(channels=64, height=9, width=16):
    """DeepLabV3's head on a backbone's last map: 1 x 1, pooled and dilated branches of rates 12,
    24 and 36, wide beside the map, joined and projected, then the class scores."""
    from torchvision.models.segmentation.deeplabv3 import DeepLabHead
    return calibrated(DeepLabHead(channels, CLASSES), (1, channels, height, width))


def gated_trunk(shape=(1, 3, 65, 97)):
    """RegNetY-1.6GF's stem and first three stages, 25 blocks that each gate their channels by
    squeeze and excitation: the errors of the gates add up through the depth. Its weights come
    from a stream of their own, so that the cases after it draw what they drew without it."""
    with torch.random.fork_rng():
        torch.manual_seed(1)
        network = torchvision.models.regnet_y_1_6gf(weights=None)
        trunk = torch.nn.Sequential(network.stem, *list(network.trunk_output)[:3])
        return calibrated(trunk, shape)


class Recurrent(torch.nn.Module):
    """One step of an LSTM from a given state, and a linear read-out of its output."""

    def __init__(self):
        super().__init__()
        self.lstm = torch.nn.LSTM(VISEMES, LSTM_UNITS)
        self.head = torch.nn.Linear(LSTM_UNITS, BLEND_SHAPES)

    def forward(self, step, h, c):
        """All three are [1, features]; returns the read-out and the next h and c."""
        output, (h, c) = self.lstm(step[None], (h[None], c[None]))
        return self.head(output[0]), h[0], c[0]


class Transformer(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.block = torch.nn.TransformerEncoderLayer(64, 4, 128, dropout=0, batch_first=True)

    def forward(self, x):
        return self.block(x)


CASES = [
    Module("mobilenet_v2_96", classifier("mobilenet_v2"), [(1, 3, 96, 96)]),
    Module("resnet18_96", classifier("resnet18"), [(1, 3, 96, 96)]),
    Module("shufflenet_v2_96", classifier("shufflenet_v2_x0_5"), [(1, 3, 96, 96)]),
    Module("lraspp_256x144", Segmenter(), [(1, 3, 144, 256)]),
    Module("dilated_pyramid_head_9x16", pyramid_head(), [(1, 64, 9, 16)]),
    Module("gated_trunk_65x97", gated_trunk(), [(1, 3, 65, 97)]),
    Module("lstm_672", Recurrent(), [(1, VISEMES), (1, LSTM_UNITS), (1, LSTM_UNITS)]),
    Module("transformer_block", Transformer(), [(1, 10, 64)]),
]
