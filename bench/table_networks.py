"""Exports the full-size networks that runtime_bench compares with other runtimes, each as
NAME.onnx and NAME.shape (the feature description) in OUTPUT:

  table_networks.py OUTPUT

Classifiers and a segmenter of torchvision at their usual resolutions, two transformer encoders,
a GRU and an LSTM, all with random weights drawn from a fixed seed, at opset 13. Exporting them is slow
beside the rest of the build, so the build runs this only when this file changes;
runtime_models.py links the results into its layout.
"""

import json
import sys
from pathlib import Path

import torch
import torchvision

OPSET = 13
TOKENS, WIDTH = 64, 256  # Of the transformer and the GRU: 64 steps of 256 features.


def calibrated(network, shape):
    """In eval mode, after fitting each batch norm's statistics to normal inputs of that shape.

    With the initial statistics the activations of a deep network fade towards subnormal
    numbers, which a processor handles far more slowly than any runtime would in practice."""
    for layer in network.modules():
        if isinstance(layer, torch.nn.modules.batchnorm._BatchNorm):
            layer.momentum = None  # A plain average over the batches.
    network.train()
    with torch.no_grad():
        for _ in range(2):
            network(torch.randn(2, *shape[1:]))
    return network.eval()


def classifier(name, size=224):
    def build():
        network = getattr(torchvision.models, name)(weights=None)
        return calibrated(network, (1, 3, size, size)), (1, 3, size, size)

    return build


class Segmenter(torch.nn.Module):
    """DeepLabV3 on MobileNetV3-Large, the scores of its 21 classes at the input's resolution."""

    def __init__(self):
        super().__init__()
        self.network = torchvision.models.segmentation.deeplabv3_mobilenet_v3_large(
            weights=None, weights_backbone=None)

    def forward(self, x):
        return self.network(x)["out"]


def segmenter():
    shape = (1, 3, 144, 256)
    return calibrated(Segmenter(), shape), shape


def encoder():
    layer = torch.nn.TransformerEncoderLayer(WIDTH, 8, 2048, dropout=0)
    return torch.nn.TransformerEncoder(layer, 4).eval(), (TOKENS, 1, WIDTH)


def pre_norm_encoder():
    """Batch first, normalised before each block, with GELU: as model code often builds them."""
    layer = torch.nn.TransformerEncoderLayer(128, 4, 512, dropout=0, activation="gelu",
                                             batch_first=True, norm_first=True)
    return torch.nn.TransformerEncoder(layer, 2).eval(), (1, 32, 128)


class Gated(torch.nn.Module):
    """A GRU over a whole sequence from a zero state; its outputs at every step."""

    def __init__(self):
        super().__init__()
        self.gru = torch.nn.GRU(WIDTH, WIDTH)

    def forward(self, x):
        return self.gru(x)[0]


def gated():
    return Gated().eval(), (TOKENS, 1, WIDTH)


class Long(torch.nn.Module):
    """Two bidirectional LSTM layers of 128 units over 50 steps; the outputs of every step."""

    def __init__(self):
        super().__init__()
        self.lstm = torch.nn.LSTM(64, 128, num_layers=2, bidirectional=True)

    def forward(self, x):
        return self.lstm(x)[0]


def long():
    return Long().eval(), (50, 1, 64)


NETWORKS = [
    ("resnet50_224", classifier("resnet50")),
    ("mobilenet_v3_large_224", classifier("mobilenet_v3_large")),
    ("mobilenet_v3_small_224", classifier("mobilenet_v3_small")),
    ("efficientnet_b0_224", classifier("efficientnet_b0")),
    ("regnet_y_400mf_224", classifier("regnet_y_400mf")),
    ("shufflenet_v2_224", classifier("shufflenet_v2_x1_0")),
    ("squeezenet_1_1_224", classifier("squeezenet1_1")),
    ("deeplabv3_256x144", segmenter),
    ("transformer_encoder_64", encoder),
    ("gru_256_64", gated),
    ("pre_norm_encoder_32", pre_norm_encoder),
    ("lstm_2x128_bidirectional_50", long),
]


def export(output, name, build):
    torch.manual_seed(0)  # Each network's weights whatever the others are.
    module, shape = build()
    sample = torch.rand(shape)
    with torch.no_grad():
        result = module(sample)
    torch.onnx.export(module, sample, str(output / f"{name}.onnx"), opset_version=OPSET,
                      input_names=["input0"], output_names=["output0"])
    features = {"inputs": [{"name": "input0", "kind": "array", "shape": list(shape)}],
                "outputs": [{"name": "output0", "kind": "array", "shape": list(result.shape)}]}
    (output / f"{name}.shape").write_text(json.dumps(features))


def main():
    output = Path(sys.argv[1])
    output.mkdir(parents=True, exist_ok=True)
    for name, build in NETWORKS:
        export(output, name, build)


if __name__ == "__main__":
    main()
