"""Cases of the forms in which a primitive library runs a node, and of the rules that join or
reorder nodes for it: each passes through a path of its own there, and computes what the plain
operators do."""

import numpy as np
import torch
import torch.nn.functional as F
from onnx import helper

from case_library import Graph, Module

UNEVEN_WEIGHTS = np.random.default_rng(3).standard_normal((16, 16, 3, 3)).astype(np.float32) / 12
SMALL_TILE_WEIGHTS = np.random.default_rng(14).standard_normal((64, 64, 3, 3)).astype(np.float32) / 24
SMALL_TILE_SOURCE = np.random.default_rng(15).standard_normal((1, 64, 4, 4)).astype(np.float32)
SMALL_TILE_SOURCE[0, 5, 1, 2] = np.nan
# Infinities of either sign, one an image, inside a patch where the transform meets them in
# several points.
SMALL_TILE_INFINITIES = np.random.default_rng(17).standard_normal((2, 64, 4, 4)).astype(np.float32)
SMALL_TILE_INFINITIES[0, 7, 1, 1] = np.inf
SMALL_TILE_INFINITIES[1, 40, 2, 2] = -np.inf
DILATED_TILE_WEIGHTS = (np.random.default_rng(17).standard_normal((168, 192, 3, 3)) / 40).astype(
    np.float32)
DILATED_TILE_SOURCE = np.random.default_rng(16).standard_normal((1, 192, 8, 8)).astype(np.float32)
DILATED_TILE_SOURCE[0, 5, 3, 6] = np.nan
# A NaN and an infinity on a map of nine 4 x 4 tiles, in a tile of their own and in one together.
TILED_SOURCE = np.random.default_rng(16).standard_normal((1, 16, 12, 12)).astype(np.float32)
TILED_SOURCE[0, 3, 1, 2] = np.nan
TILED_SOURCE[0, 9, 6, 9] = np.inf
TILED_SOURCE[0, 12, 10, 5] = -np.inf
TILED_SOURCE[0, 2, 11, 6] = np.nan
# An infinite weight of each sign, whose results stay infinities where it meets the source.
INFINITE_WEIGHTS = UNEVEN_WEIGHTS.copy()
INFINITE_WEIGHTS[3, 5, 0, 0] = np.inf
SMALL_TILE_INFINITE_WEIGHTS = SMALL_TILE_WEIGHTS.copy()
SMALL_TILE_INFINITE_WEIGHTS[9, 2, 2, 2] = -np.inf


def unpadded_convolution(name, x, weights):
    return Graph(name, [helper.make_node("Conv", ["x", "w"], ["y"])], {"x": x},
                 lambda x: F.conv2d(torch.from_numpy(x.astype(np.float64)),
                                    torch.from_numpy(weights.astype(np.float64))),
                 constants={"w": weights})


class Call(torch.nn.Module):
    """A function of the inputs as a module, for the exporter."""

    def __init__(self, function, **options):
        super().__init__()
        self.function, self.options = function, options

    def forward(self, *inputs):
        return self.function(*inputs, **self.options)


class ResidualBlock(torch.nn.Module):
    """An activation and a sum after convolutions, as a ResNet has them; the first convolution's
    result is also read by a second branch, so it cannot take its activation in."""

    def __init__(self, channels=8):
        super().__init__()
        self.first = torch.nn.Conv2d(channels, channels, 3, padding=1)
        self.second = torch.nn.Conv2d(channels, channels, 3, padding=1)
        self.side = torch.nn.Conv2d(channels, channels, 1)

    def forward(self, x):
        first = self.first(x)
        y = self.second(F.relu(first))
        return F.relu(y + x), torch.sigmoid(first) * self.side(first)


class InnerResidual(torch.nn.Module):
    """A sum with a skip that a convolution wrote, as between a network's blocks, then a ReLU: the
    second convolution of the block takes both in."""

    def __init__(self, channels, dilation=1):
        super().__init__()
        self.stem = torch.nn.Conv2d(channels, channels, 1)
        self.first = torch.nn.Conv2d(channels, channels, 3, padding=dilation, dilation=dilation)
        self.second = torch.nn.Conv2d(channels, channels, 3, padding=dilation, dilation=dilation)

    def forward(self, x):
        skip = self.stem(x)
        return F.relu(self.second(F.relu(self.first(skip))) + skip)


class SummedConvolution(torch.nn.Module):
    """A convolution without padding, then a sum with the second input and a ReLU, which the
    convolution takes in."""

    def __init__(self, channels, out_channels, **options):
        super().__init__()
        self.conv = torch.nn.Conv2d(channels, out_channels, 3, **options)

    def forward(self, x, skip):
        return F.relu(self.conv(x) + skip)


class Activations(torch.nn.Module):
    """Activations of mobile networks after convolutions, and a sum with a constant per channel."""

    def __init__(self, channels=12):
        super().__init__()
        self.convs = torch.nn.ModuleList(torch.nn.Conv2d(channels, channels, 1) for _ in range(3))
        self.offset = torch.nn.Parameter(torch.randn(1, channels, 1, 1))

    def forward(self, x):
        x = F.hardswish(self.convs[0](x))
        x = F.relu6(self.convs[1](x))
        return self.convs[2](x) + self.offset


class SwishThenSum(torch.nn.Module):
    """Swish after a convolution and a sum after it: the convolution writes its result bare, Swish
    passes over it, and the sum, which the convolution would otherwise take in, comes last."""

    def __init__(self, channels=5):
        super().__init__()
        self.conv = torch.nn.Conv2d(channels, channels, 1)

    def forward(self, x):
        return F.silu(self.conv(x)) + x


class ExcitedBlock(torch.nn.Module):
    """A mobile block with Swish throughout: a widening 1 x 1 convolution, a depthwise one, a
    squeeze-and-excitation on the pixels' mean, a narrowing 1 x 1 convolution and the sum with the
    block's input; the depthwise result is an output too, where the sum does not hide its errors."""

    def __init__(self, channels=16, wide=64, squeezed=8):
        super().__init__()
        self.widen = torch.nn.Conv2d(channels, wide, 1)
        self.depthwise = torch.nn.Conv2d(wide, wide, 5, padding=2, groups=wide)
        self.squeeze = torch.nn.Conv2d(wide, squeezed, 1)
        self.excite = torch.nn.Conv2d(squeezed, wide, 1)
        self.narrow = torch.nn.Conv2d(wide, channels, 1)

    def forward(self, x):
        y = F.silu(self.depthwise(F.silu(self.widen(x))))
        scale = torch.sigmoid(self.excite(F.silu(self.squeeze(y.mean((2, 3), keepdim=True)))))
        return self.narrow(y * scale) + x, y


class Excitation(torch.nn.Module):
    """The squeeze and the excitation of a mobile block on the channel means of two images, with
    the gate that MobileNetV3 uses, a hard sigmoid."""

    def __init__(self, channels=20, squeezed=6):
        super().__init__()
        self.squeeze = torch.nn.Conv2d(channels, squeezed, 1)
        self.excite = torch.nn.Conv2d(squeezed, channels, 1)

    def forward(self, x):
        gate = F.hardsigmoid(self.excite(F.relu(self.squeeze(x.mean((2, 3), keepdim=True)))))
        return x * gate


class TiledActivations(torch.nn.Module):
    """Bounds that a tiled convolution computes itself, and an activation that it leaves to a step
    of its own."""

    def __init__(self, channels=16):
        super().__init__()
        self.convs = torch.nn.ModuleList(
            torch.nn.Conv2d(channels, channels, 3, padding=1) for _ in range(3))

    def forward(self, x):
        x = F.relu6(self.convs[0](x))
        x = F.hardswish(self.convs[1](x))
        return torch.clamp(self.convs[2](x), min=-0.25)


class ClampedConvolution(torch.nn.Module):
    """Bounds one after another after a convolution, one of them open above: a convolution that
    takes them in must clamp to where their ranges meet."""

    def __init__(self, channels=6):
        super().__init__()
        self.conv = torch.nn.Conv2d(channels, channels, 3, padding=1)

    def forward(self, x):
        y = torch.clamp(F.relu(self.conv(x)), max=0.5)
        return torch.clamp(y, min=0.125)


class SqueezeExcite(torch.nn.Module):
    """A product with a per-channel gate between convolutions, whose values lie channels last; with
    `gate_first` the gate is the first operand of the product and of a sum."""

    def __init__(self, channels=16, gate_first=False):
        super().__init__()
        self.gate_first = gate_first
        self.conv = torch.nn.Conv2d(channels, channels, 3, padding=1, groups=channels)
        self.squeeze = torch.nn.Conv2d(channels, 4, 1)
        self.excite = torch.nn.Conv2d(4, channels, 1)

    def forward(self, x):
        x = self.conv(x)
        gate = torch.sigmoid(self.excite(F.relu(self.squeeze(x.mean((2, 3), keepdim=True)))))
        if self.gate_first:
            return gate + gate * x
        return x * gate - x


class DepthwiseSum(torch.nn.Module):
    """Two activated branches added, as decoders join them, the depthwise one computed last so that
    it may take the sum in; it is the first operand of the sum or, with `depthwise_second`, the
    second, and is bounded as a Relu or, with `bounded`, a Clip with bounds as operands, or
    passed through `activation` where one is given."""

    def __init__(self, channels=8, kernel=3, depthwise_second=False, bounded=False,
                 activation=None):
        super().__init__()
        self.depthwise_second, self.bounded = depthwise_second, bounded
        self.activation = activation or (F.relu6 if bounded else F.relu)
        self.depthwise = torch.nn.Conv2d(channels, channels, kernel, padding=kernel // 2,
                                         groups=channels)
        self.pointwise = torch.nn.Conv2d(channels, channels, 1)

    def forward(self, x):
        b = F.relu(self.pointwise(x))
        a = self.activation(self.depthwise(x))
        return b + a if self.depthwise_second else a + b


class GatedSkip(torch.nn.Module):
    """A gated branch plus a skip branch computed before it, as decoders join them; with
    `gate_first` the gate is the first operand of the product and the skip the first of the sum."""

    def __init__(self, channels=16, gate_first=False):
        super().__init__()
        self.gate_first = gate_first
        self.skip = torch.nn.Conv2d(channels, channels, 1)
        self.conv = torch.nn.Conv2d(channels, channels, 3, padding=1, groups=channels)
        self.excite = torch.nn.Conv2d(channels, channels, 1)

    def forward(self, x):
        skip = self.skip(x)
        y = self.conv(x)
        gate = torch.sigmoid(self.excite(y.mean((2, 3), keepdim=True)))
        if self.gate_first:
            return skip + gate * y
        return y * gate + skip


class GatedSumOfDoubled(torch.nn.Module):
    """A decoder's join: a convolved skip branch, which is a result too so that the convolution
    cannot take the product in, times a gate per channel, plus an enlargement by two, which the
    product may compute a row at a time; or, where the enlargement is a result as well, reads."""

    def __init__(self, channels=19, enlargement_too=False):
        super().__init__()
        self.skip = torch.nn.Conv2d(channels, channels, 1)
        self.enlargement_too = enlargement_too

    def forward(self, x, gate, low):
        skip = self.skip(x)
        up = F.interpolate(low, scale_factor=2, mode="bilinear", align_corners=False)
        joined = skip * gate + up
        return (joined, skip, up) if self.enlargement_too else (joined, skip)


class ResizedProjection(torch.nn.Module):
    """Enlargements followed by 1 x 1 convolutions, which may run first, and by a 3 x 3 one, which
    may not."""

    def __init__(self, channels=12):
        super().__init__()
        self.project = torch.nn.Conv2d(channels, 5, 1)
        self.nearest = torch.nn.Conv2d(channels, 3, 1, bias=False)
        self.wide = torch.nn.Conv2d(channels, 3, 3, padding=1)

    def forward(self, x):
        def bilinear(scale):
            return F.interpolate(x, scale_factor=scale, mode="bilinear", align_corners=False)
        nearest = F.interpolate(x, scale_factor=3.0, mode="nearest")
        return self.project(bilinear(2.0)), self.nearest(nearest), self.wide(bilinear(3.0))


class JoinedSoftmax(torch.nn.Module):
    """Convolutions joined along their channels and normalised across them."""

    def __init__(self):
        super().__init__()
        self.left = torch.nn.Conv2d(4, 3, 3, padding=1)
        self.right = torch.nn.Conv2d(4, 5, 1)

    def forward(self, x):
        return torch.softmax(torch.cat([self.left(x), self.right(x)], 1), 1)


class RowArithmetic(torch.nn.Module):
    """Operands channels last that meet as repeated rows: a scalar before the value, a constant
    per channel on either side, and values of the same shape; five channels leave a partial
    vector at the end of each row, eight make a row short enough to be held."""

    def __init__(self, channels=5):
        super().__init__()
        self.conv = torch.nn.Conv2d(channels, channels, 1)
        self.scale = torch.nn.Parameter(torch.randn(1, channels, 1, 1))

    def forward(self, x):
        y = self.conv(x)
        return torch.minimum((0.5 - y) * self.scale, y) - torch.maximum(self.scale, y) * (
            self.scale - y)


def drawn_statistics(channels, dims=2):
    """A normalisation in eval mode whose statistics and affine weights are drawn at random."""
    layer = torch.nn.BatchNorm2d(channels) if dims == 2 else torch.nn.BatchNorm1d(channels)
    with torch.no_grad():
        layer.running_mean.normal_()
        layer.running_var.uniform_(0.5, 2)
        layer.weight.normal_()
        layer.bias.normal_()
    return layer.eval()


class PreActivation(torch.nn.Module):
    """Normalisations that no convolution before them takes in, of a concatenation as dense
    blocks have them: one then a ReLU before a 1 x 1 convolution, one read as it is. Thirteen
    channels end inside a vector; the NaN placed in the source must come through the ReLU."""

    def __init__(self):
        super().__init__()
        self.grow = torch.nn.Conv2d(5, 8, 3, padding=1)
        self.norm = drawn_statistics(13)
        self.other = drawn_statistics(13)
        self.project = torch.nn.Conv2d(13, 6, 1)

    def forward(self, x):
        joined = torch.cat([x, self.grow(x)], 1)
        return self.project(torch.relu(self.norm(joined))), self.other(joined)


class DenseLayer(torch.nn.Module):
    """A join whose only reader is its normalisation, which the join then writes: parts of five,
    eight and three channels, each ending inside a vector, then a ReLU and a 1 x 1 convolution.
    With `axis` 2 the join runs along the rows, which the normalisation does not follow."""

    def __init__(self, axis=1):
        super().__init__()
        self.axis = axis
        self.grow = torch.nn.Conv2d(5, 8, 3, padding=1)
        self.narrow = torch.nn.Conv2d(5, 3, 1)
        self.norm = drawn_statistics(16 if axis == 1 else 5)
        self.project = torch.nn.Conv2d(16 if axis == 1 else 5, 6, 1)

    def forward(self, x):
        if self.axis == 1:
            joined = torch.cat([x, self.grow(x), self.narrow(x)], 1)
        else:
            joined = torch.cat([x, torch.relu(x), -x], self.axis)
        return self.project(torch.relu(self.norm(joined)))


class SameShapeViews(torch.nn.Module):
    """Views that keep their source's shape between channels-last steps, as exporters leave them:
    a join of one operand, and an average pooling that is exported as a Pad of nothing before it;
    the graph also returns such a view, which it must hand out in rows."""

    def __init__(self):
        super().__init__()
        self.grow = torch.nn.Conv2d(5, 7, 3, padding=1)
        self.norm = drawn_statistics(7)
        self.project = torch.nn.Conv2d(7, 6, 1)

    def forward(self, x):
        joined = torch.cat([torch.relu(self.grow(x))], 1)
        projected = self.project(torch.relu(self.norm(joined)))
        return torch.nn.functional.avg_pool2d(projected, 2), torch.cat([projected], 1)


class MovedChannels(torch.nn.Module):
    """Channels moved to the end for a layer normalisation and a product over them, and back, as
    ConvNeXt's blocks do between its depthwise convolutions; the graph's input and a convolution's
    result also moved the other way round, which lie in the layout that no view can take."""

    def __init__(self):
        super().__init__()
        self.grow = torch.nn.Conv2d(5, 12, 3, padding=1)
        self.norm = torch.nn.LayerNorm(12)
        self.expand = torch.nn.Linear(12, 20)
        self.depthwise = torch.nn.Conv2d(12, 12, 3, padding=1, groups=12)

    def forward(self, x):
        y = self.grow(x)
        z = self.norm(y.permute(0, 2, 3, 1))
        z = torch.nn.functional.gelu(self.expand(z))[..., :12].permute(0, 3, 1, 2)
        out = self.depthwise(y + z)
        return out, x.permute(0, 2, 3, 1) * 2, out.permute(0, 3, 1, 2) + 1


class OverwrittenSums(torch.nn.Module):
    """1 x 1 convolutions summed with residuals, as bottleneck blocks end: the first residual is
    read last by its sum, which may write over it; the second is the source of its convolution as
    well; the third is read again after its sum."""

    def __init__(self, channels=40):
        super().__init__()
        self.stem = torch.nn.Conv2d(channels, channels, 1)
        self.reduce = torch.nn.Conv2d(channels, 8, 1)
        self.expand = torch.nn.Conv2d(8, channels, 1)
        self.again = torch.nn.Conv2d(channels, channels, 1)
        self.last = torch.nn.Conv2d(channels, channels, 1)

    def forward(self, x):
        skip = F.relu(self.stem(x))
        first = F.relu(self.expand(F.relu(self.reduce(skip))) + skip)
        second = self.again(first) + first
        third = F.relu(self.last(self.stem(second)) + second)
        return third - second


class SequenceNormalization(torch.nn.Module):
    """A normalisation of sequences whose ReLU another node reads too."""

    def __init__(self):
        super().__init__()
        self.norm = drawn_statistics(11, dims=1)

    def forward(self, x):
        y = torch.relu(self.norm(x))
        return y, -y


class VolumeLayer(torch.nn.Module):
    """Over volumes, with an epsilon of its own: a join of one part read twice and another, whose
    normalisation the join writes, then one normalisation alone of one channel."""

    def __init__(self):
        super().__init__()
        self.narrow = torch.nn.Conv3d(3, 1, 1)
        self.norm = torch.nn.BatchNorm3d(7, eps=0.25)
        self.single = torch.nn.BatchNorm3d(1, eps=0.25)
        with torch.no_grad():
            for layer in (self.norm, self.single):
                layer.running_mean.normal_()
                layer.running_var.uniform_(0.5, 2)
                layer.weight.normal_()
                layer.bias.normal_()

    def forward(self, x):
        one = self.narrow(x)
        return torch.relu(self.norm(torch.cat([x, one, x], 1))), torch.relu(self.single(one))


VOLUME_SOURCE = np.random.default_rng(22).standard_normal((2, 3, 3, 4, 5)).astype(np.float32)
VOLUME_SOURCE[0, 1, 1, 2, 3] = np.inf
VOLUME_SOURCE[1, 0, 2, 1, 0] = -np.inf
VOLUME_SOURCE[1, 2, 0, 3, 4] = np.nan


JOINED_CONSTANT = np.random.default_rng(23).standard_normal((2, 3, 6, 7)).astype(np.float32)
JOINED_STATISTICS = {name: np.random.default_rng(24 + k).uniform(0.5, 2, 8).astype(np.float32)
                     for k, name in enumerate(["scale", "bias", "mean", "var"])}


def normalized_join(x):
    joined = np.concatenate([x, JOINED_CONSTANT], axis=1)
    s = {name: value.astype(np.float64)[None, :, None, None]
         for name, value in JOINED_STATISTICS.items()}
    y = (joined - s["mean"]) / np.sqrt(s["var"] + 1e-3) * s["scale"] + s["bias"]
    return np.maximum(y, 0)


PRE_ACTIVATION_SOURCE = np.random.default_rng(21).standard_normal((2, 5, 6, 7)).astype(np.float32)
PRE_ACTIVATION_SOURCE[1, 2, 3, 4] = np.nan


class ByConstant(torch.nn.Module):
    """Batches of rows by one constant matrix, which may have leading axes of one."""

    def __init__(self, *shape):
        super().__init__()
        self.weight = torch.nn.Parameter(torch.randn(*shape))

    def forward(self, x):
        return torch.matmul(x, self.weight)


def depthwise(channels, kernel, **options):
    return torch.nn.Conv2d(channels, channels, kernel, groups=channels, **options)


# 1 x 1 convolutions of widths that end inside a block of sixteen, each taking in an activation
# or none: a HardSwish alone and after a ReLU, a ReLU6, and a ReLU, which has no upper bound.
POINTWISE_ACTIVATIONS = torch.nn.Sequential(
    torch.nn.Conv2d(16, 40, 1), torch.nn.Hardswish(), torch.nn.Conv2d(40, 36, 1), torch.nn.ReLU6(),
    torch.nn.Conv2d(36, 32, 1), torch.nn.ReLU(), torch.nn.Hardswish(), torch.nn.Conv2d(32, 20, 1),
    torch.nn.ReLU(), torch.nn.Conv2d(20, 24, 1))

# Depthwise convolutions as mobile networks have them: channel counts that leave a partial block
# of four, pairs of columns with one left over, strides, kernel rows wholly in padding, planes
# smaller than the kernel, and the activations that the convolution takes in, in either order.
DEPTHWISE = [
    # Convolutions over the planes of a few input channels: strides of 1 and 2, padding at the
    # end only or on every side, dilation, output rows that end inside a group of four pixels,
    # and output counts that end inside a group of sixteen.
    Module("conv_planar_stride2_hardswish",
           torch.nn.Sequential(torch.nn.ZeroPad2d((0, 1, 0, 1)),
                               torch.nn.Conv2d(3, 16, 3, stride=2), torch.nn.Hardswish()),
           [(1, 3, 12, 18)]),
    Module("conv_planar_stride2_padded_relu6",
           torch.nn.Sequential(torch.nn.Conv2d(3, 20, 3, stride=2, padding=1), torch.nn.ReLU6()),
           [(2, 3, 9, 11)]),
    Module("conv_planar_three_wide_stride1", torch.nn.Conv2d(2, 16, 3, padding=1),
           [(1, 2, 5, 9)]),
    Module("conv_planar_dilated_one_channel",
           torch.nn.Conv2d(1, 8, (3, 2), dilation=2, padding=(2, 1)), [(1, 1, 7, 10)]),
    Module("conv_planar_four_channels_5x5", torch.nn.Conv2d(4, 36, 5, padding=2, bias=False),
           [(1, 4, 6, 5)]),
    # 1 x 1 convolutions: whole tiles of four pixels and one, two or three left over, partial
    # blocks of outputs, input channels past the last vector, and each activation taken in.
    Module("conv_pointwise_nine_pixels_relu6",
           torch.nn.Sequential(torch.nn.Conv2d(6, 20, 1), torch.nn.ReLU6()), [(1, 6, 3, 3)]),
    Module("conv_pointwise_five_pixels", torch.nn.Conv2d(9, 8, 1, bias=False), [(1, 9, 1, 5)]),
    Module("conv_pointwise_one_pixel_hardswish",
           torch.nn.Sequential(torch.nn.Conv2d(12, 4, 1), torch.nn.Hardswish()), [(1, 12, 1, 1)]),
    # 13 pixels are tiles of 5, 4 and 4; six pixels over two images, 5 and 1.
    Module("conv_pointwise_whole_tiles_each_activation", POINTWISE_ACTIVATIONS, [(1, 16, 1, 13)]),
    Module("conv_pointwise_tiles_of_five_and_one", POINTWISE_ACTIVATIONS, [(2, 16, 1, 3)]),
    Module("conv_depthwise_partial_block_relu6",
           torch.nn.Sequential(depthwise(6, 3, padding=1), torch.nn.ReLU6()), [(2, 6, 9, 11)]),
    Module("conv_depthwise_stride2_hardswish",
           torch.nn.Sequential(depthwise(8, 3, stride=2, padding=1), torch.nn.Hardswish()),
           [(1, 8, 11, 14)]),
    Module("conv_depthwise_stride2_padded_after_without_bias",
           torch.nn.Sequential(torch.nn.ZeroPad2d((0, 1, 0, 1)),
                               depthwise(16, 3, stride=2, bias=False)), [(1, 16, 10, 12)]),
    Module("conv_depthwise_dilated_unpadded", depthwise(4, 3, dilation=2), [(1, 4, 8, 9)]),
    Module("conv_depthwise_relu_then_sum", DepthwiseSum(), [(2, 8, 6, 11)]),
    Module("conv_depthwise_5x5_relu6_then_sum_second",
           DepthwiseSum(kernel=5, depthwise_second=True, bounded=True), [(1, 8, 7, 9)]),
    Module("conv_depthwise_5x5_stride2_hardswish_then_relu",
           torch.nn.Sequential(depthwise(12, 5, stride=2, padding=2), torch.nn.Hardswish(),
                               torch.nn.ReLU()), [(1, 12, 9, 13)]),
    Module("conv_depthwise_5x5_pairs_and_one_hardswish",
           torch.nn.Sequential(depthwise(8, 5, padding=2), torch.nn.Hardswish()),
           [(1, 8, 6, 11)]),
    Module("conv_depthwise_5x5_plane_smaller_than_kernel",
           torch.nn.Sequential(depthwise(5, 5, padding=2), torch.nn.ReLU()), [(1, 5, 3, 4)]),
    # Our kernel's paths: Swish after 5 x 5 windows and any activation after dilated ones, with
    # channels that end inside a vector, rows of one, two and three blocks of eight results
    # with windows past either side, strides, several images, and a sum after the activation.
    Module("conv_depthwise_5x5_stride2_swish_partial_block",
           torch.nn.Sequential(depthwise(12, 5, stride=2, padding=2), torch.nn.SiLU()),
           [(1, 12, 9, 13)]),
    Module("conv_depthwise_5x5_swish_then_sum_wide_rows",
           DepthwiseSum(channels=20, kernel=5, activation=F.silu), [(1, 20, 6, 19)]),
    Module("conv_depthwise_dilated_5x5_hardswish_taps_in_padding",
           torch.nn.Sequential(depthwise(11, 5, dilation=2, padding=4), torch.nn.Hardswish()),
           [(1, 11, 5, 7)]),
    Module("conv_depthwise_dilated_stride2_relu_two_images",
           torch.nn.Sequential(depthwise(9, 3, stride=2, dilation=2, padding=2), torch.nn.ReLU()),
           [(2, 9, 10, 13)]),
    # Three columns: the middle one's kernel reaches past both ends.
    Module("conv_depthwise_5x5_plane_of_three_columns",
           torch.nn.Sequential(depthwise(8, 5, padding=2), torch.nn.ReLU6()), [(1, 8, 4, 3)]),
]

# Channels past four vectors, one more and a few over, with NaNs at a window's first tap and at
# later ones in each of those parts.
POOLED = np.random.default_rng(8).standard_normal((1, 44, 7, 9)).astype(np.float32)
for channel, y, x in [(3, 0, 0), (20, 4, 5), (38, 2, 2), (42, 6, 8)]:
    POOLED[0, channel, y, x] = np.nan

# 1 x 1 convolutions of one pixel per image: outputs that end inside a block of eight, blocks taken
# four at a time with one to three left after them, odd channel counts, several images, no bias,
# and the activations after them, Clip among them from its attributes and from its inputs.
PIXEL = [
    Module("conv_one_pixel_seven_blocks_hardsigmoid",
           torch.nn.Sequential(torch.nn.Conv2d(21, 53, 1), torch.nn.Hardsigmoid()),
           [(1, 21, 1, 1)]),
    Module("conv_one_pixel_five_blocks_relu",
           torch.nn.Sequential(torch.nn.Conv2d(47, 37, 1), torch.nn.ReLU()), [(2, 47, 1, 1)]),
    Module("excitation_hardsigmoid_two_images", Excitation(), [(2, 20, 5, 5)]),
    Module("conv_one_pixel_relu6_opset9",
           torch.nn.Sequential(torch.nn.Conv2d(13, 9, 1), torch.nn.ReLU6()), [(3, 13, 1, 1)],
           opset=9),
    Module("conv_one_pixel_relu6_then_sigmoid_without_bias",
           torch.nn.Sequential(torch.nn.Conv2d(10, 3, 1, bias=False), torch.nn.ReLU6(),
                               torch.nn.Sigmoid()), [(1, 10, 1, 1)]),
]

# Swish after each kind of convolution: a count of values that ends inside a vector, a sum after
# it, values large enough of either sign that the exponential reaches the ends of its range, and
# the tile kernel, which leaves Swish to the step's end.
SWISH = [
    Module("conv_pointwise_swish_then_sum", SwishThenSum(), [(1, 5, 3, 3)]),
    Module("conv_depthwise_swish_large_values",
           torch.nn.Sequential(Call(torch.mul, other=60.0), depthwise(16, 5, padding=2),
                               torch.nn.SiLU()), [(1, 16, 6, 14)]),
    Module("excited_block_swish", ExcitedBlock(), [(1, 16, 14, 14)]),
    Module("conv_tiled_swish",
           torch.nn.Sequential(torch.nn.Conv2d(16, 16, 3, padding=1), torch.nn.SiLU()),
           [(1, 16, 8, 8)]),
]

# The logistic function over the whole range of its exponential and past both of its ends, with
# NaN, infinities and signed zeros, in a count that ends inside a vector; and far below zero,
# divided by exp(x), which leaves values near 1 that show each result's own precision and not
# only the largest's.
LOGISTIC_SWEEP = np.concatenate([np.linspace(-100, 100, 397), [
    np.nan, np.inf, -np.inf, 0.0, -0.0, 88.5, -88.5, 87.3, -88.0, 1e-8]]).astype(np.float32)
FAR_BELOW = np.linspace(-87, -1, 61).astype(np.float32)


def logistic(x):
    return 1 / (1 + np.exp(-x))


def hard_swish(x):
    return x * np.clip(x / 6 + 0.5, 0, 1)


def after_one_pixel_sweep(op, activation):
    """The sweep as the outputs of a 1 x 1 convolution of one pixel, each weight times an input of
    1, whose step computes the activation after it in vectors."""
    sweep = LOGISTIC_SWEEP.astype(np.float64).reshape(1, -1, 1, 1)
    return Graph(f"conv_one_pixel_{op.lower()}_sweep",
                 [helper.make_node("Conv", ["x", "w"], ["c"]), helper.make_node(op, ["c"], ["y"])],
                 {"x": np.ones((1, 1, 1, 1), np.float32)}, lambda x: activation(sweep * x),
                 constants={"w": LOGISTIC_SWEEP.reshape(-1, 1, 1, 1)})


LOGISTIC = [
    after_one_pixel_sweep("Sigmoid", logistic),
    after_one_pixel_sweep("HardSwish", hard_swish),
    Graph("sigmoid_sweep_past_exponent_range", [helper.make_node("Sigmoid", ["x"], ["y"])],
          {"x": LOGISTIC_SWEEP}, logistic),
    Graph("sigmoid_far_below_zero_keeps_precision",
          [helper.make_node("Sigmoid", ["x"], ["s"]), helper.make_node("Exp", ["x"], ["e"]),
           helper.make_node("Div", ["s", "e"], ["y"])],
          {"x": FAR_BELOW}, lambda x: logistic(x) / np.exp(x)),
]

# Channel means of a map kept channels last, over odd counts of pixels: five vectors of channels
# and three more, over two images; and eight vectors, one more and a last channel, over the single
# spatial axis of a rank-3 input.
CHANNEL_MEANS = [
    Module("global_average_pool_blocks_vectors_and_rest",
           torch.nn.Sequential(torch.nn.Conv2d(5, 23, 1), torch.nn.AdaptiveAvgPool2d(1)),
           [(2, 5, 7, 9)]),
    # More than one chunk of 64 channels, the last ending inside a vector or not, over blocks of
    # 16 pixels and a rest.
    *[Module(f"global_average_pool_of_{channels}_channels",
             torch.nn.Sequential(torch.nn.Conv2d(5, channels, 1), torch.nn.AdaptiveAvgPool2d(1)),
             [(2, 5, 11, 13)]) for channels in (75, 80)],
    Graph("global_average_pool_rank3", [helper.make_node("GlobalAveragePool", ["x"], ["y"])],
          {"x": (2, 37, 13)}, lambda x: x.mean(2, keepdims=True)),
    # Wide windows that tile planes of few channels, with rows and columns left over past the
    # last window: rows of two vectors, and of three.
    Module("avg_pool_tiling_two_vector_rows", torch.nn.AvgPool2d((4, 8)), [(2, 2, 9, 21)]),
    Module("avg_pool_tiling_three_vector_rows", torch.nn.AvgPool2d((3, 12)), [(1, 3, 7, 26)]),
]

# A kernel as large as its stride with an activation taken in, over a map that holds a NaN:
# the activation of the NaN's taps stays NaN, eight products a pixel with the logistic and four
# with a ReLU.
TAPPED = np.random.default_rng(9).standard_normal((1, 5, 3, 9)).astype(np.float32)
TAPPED[0, 2, 1, 4] = np.nan
TAP_WEIGHTS = np.random.default_rng(10).standard_normal((5, 2, 2, 2)).astype(np.float32)


def transposed_then(name, outputs, activation, function):
    weights = TAP_WEIGHTS[:, :outputs].copy()

    def expected(x):
        n, _, h, w = x.shape
        y = np.einsum("ncij,cmab->nmiajb", x, weights.astype(np.float64))
        return function(y.reshape(n, outputs, 2 * h, 2 * w))

    return Graph(name,
                 [helper.make_node("ConvTranspose", ["x", "w"], ["t"], kernel_shape=[2, 2],
                                   strides=[2, 2]),
                  helper.make_node(activation, ["t"], ["y"])],
                 {"x": TAPPED}, expected, constants={"w": weights})


TAPPED_NAN = [
    transposed_then("conv_transpose_kernel_as_stride_sigmoid_keeps_nan", 2, "Sigmoid",
                    lambda y: 1 / (1 + np.exp(-y))),
    transposed_then("conv_transpose_kernel_as_stride_relu_keeps_nan", 1, "Relu",
                    lambda y: np.maximum(y, 0)),
]

# Groups of four channels, paired in one vector, and of 16 and 32, which take two and four: the
# strides, blocks and paddings of the groups of eight above, rows short enough for two sets of
# sums, a NaN that must stay in its own group of a pair, padding at the end past the window's
# reach, one result at a time, a following sum and ReLU that the kernel takes in, and weights too
# large for one band of every slice, which go in bands of two slices.
GROUPED_SOURCE = np.random.default_rng(14).standard_normal((1, 16, 6, 9)).astype(np.float32)
GROUPED_SOURCE[0, 5, 2, 3] = np.nan
PAIRED_WEIGHTS = UNEVEN_WEIGHTS[:, :4].copy()
WIDE_WEIGHTS = np.concatenate([UNEVEN_WEIGHTS, UNEVEN_WEIGHTS[::-1]])


def grouped_graph(name, x, weights, groups, pads, strides=(1, 1)):
    before = [pads[0], pads[1]]
    after = [pads[2], pads[3]]

    def expected(x):
        padded = F.pad(torch.from_numpy(x), [before[1], after[1], before[0], after[0]])
        return F.conv2d(padded, torch.from_numpy(weights.astype(np.float64)), groups=groups,
                        stride=list(strides))

    return Graph(name,
                 [helper.make_node("Conv", ["x", "w"], ["y"], group=groups, pads=pads,
                                   strides=list(strides))],
                 {"x": x}, expected, constants={"w": weights})


class GroupedSum(torch.nn.Module):
    """A grouped convolution whose result takes a sum of its shape and then a ReLU. The sum comes
    from a convolution that runs first, so that it lies channels last before the grouped one."""

    def __init__(self, channels, groups, stride=1):
        super().__init__()
        self.side = torch.nn.Conv2d(channels, channels, 1, stride=stride)
        self.conv = torch.nn.Conv2d(channels, channels, 3, stride=stride, padding=1, groups=groups)

    def forward(self, x):
        side = self.side(x)
        return torch.relu(self.conv(x) + side)


GROUPED = [
    Module("conv_groups_of_four_relu",
           torch.nn.Sequential(torch.nn.Conv2d(16, 16, 3, padding=1, groups=4), torch.nn.ReLU()),
           [(2, 16, 7, 13)]),
    Module("conv_groups_of_four_short_rows", torch.nn.Conv2d(16, 16, 3, padding=1, groups=4),
           [(1, 16, 3, 4)]),
    Module("conv_groups_of_four_stride2_rows_of_several_blocks",
           torch.nn.Conv2d(24, 24, 3, stride=2, padding=1, groups=6), [(1, 24, 5, 45)]),
    grouped_graph("conv_groups_of_four_keep_nan_in_their_group", GROUPED_SOURCE, PAIRED_WEIGHTS,
                  4, [1, 1, 1, 1]),
    grouped_graph("conv_groups_of_four_padding_past_reach", (1, 16, 6, 9), PAIRED_WEIGHTS, 4,
                  [0, 1, 2, 2]),
    Module("conv_groups_of_sixteen_relu6",
           torch.nn.Sequential(torch.nn.Conv2d(48, 48, 3, padding=1, groups=3), torch.nn.ReLU6()),
           [(1, 48, 7, 7)]),
    Module("conv_groups_of_sixteen_stride2_odd_without_bias",
           torch.nn.Conv2d(32, 32, 3, stride=2, padding=1, groups=2, bias=False), [(1, 32, 9, 7)]),
    grouped_graph("conv_groups_of_sixteen_stride2_padding_past_reach", (1, 32, 7, 8),
                  WIDE_WEIGHTS, 2, [1, 0, 1, 3], strides=(2, 2)),
    Module("conv_groups_of_sixteen_sum_relu", GroupedSum(32, 2), [(2, 32, 6, 9)]),
    Module("conv_groups_of_four_stride2_sum_relu", GroupedSum(16, 4, stride=2), [(1, 16, 9, 23)]),
    Module("conv_groups_of_thirty_two_narrow_plane",
           torch.nn.Conv2d(64, 64, 3, padding=1, groups=2), [(1, 64, 5, 2)]),
    Module("conv_groups_of_thirty_two_rows_of_several_blocks_relu",
           torch.nn.Sequential(torch.nn.Conv2d(64, 64, 3, padding=1, groups=2), torch.nn.ReLU()),
           [(2, 64, 4, 17)]),
    Module("conv_groups_of_sixteen_bands_of_two_slices",
           torch.nn.Conv2d(256, 256, 3, stride=2, padding=1, groups=16), [(1, 256, 5, 7)]),
]


def grouped_widths_source(channels, width):
    x = np.random.default_rng(width).standard_normal((1, channels, 3, width)).astype(np.float32)
    x[0, 1, 1, width // 2] = np.nan
    x[0, channels - 2, 2, width - 1] = np.inf
    return x


# Rows whose widths give blocks of 1, 7, 8, 9, 11 and 12 results and pairs of wider blocks, at
# stride 2 padded only before and at stride 1 padded only after, with NaN and infinity in the
# source.
GROUPED_WIDTHS = [
    grouped_graph(f"conv_groups_of_{size}_stride{stride}_width_{width}_padded_one_side",
                  grouped_widths_source(channels, width), weights, groups, pads,
                  strides=(stride, stride))
    for size, channels, weights, groups in [("four", 16, PAIRED_WEIGHTS, 4),
                                            ("sixteen", 32, WIDE_WEIGHTS, 2)]
    for stride, pads, widths in [(2, [1, 1, 0, 0], [2, 14, 16, 18, 22, 24, 46, 48]),
                                 (1, [0, 0, 1, 1], [2, 8, 9, 10, 12, 13, 23])]
    for width in widths
]

# A dilated window tap by tap with a sum and a ReLU taken in, over a map whose last pixel holds
# a NaN: the last results, past the last whole vector of them, stay NaN.
DILATED_WEIGHTS = np.random.default_rng(11).standard_normal((5, 16, 3, 3)).astype(np.float32) / 8
STEM_WEIGHTS = np.random.default_rng(12).standard_normal((5, 16, 1, 1)).astype(np.float32) / 4
DILATED_SOURCE = np.random.default_rng(13).standard_normal((1, 16, 5, 5)).astype(np.float32)
DILATED_SOURCE[0, 3, 4, 4] = np.nan


def dilated_sum(x):
    def conv(weights, **options):
        return F.conv2d(torch.from_numpy(x), torch.from_numpy(weights.astype(np.float64)),
                        **options).numpy()

    return np.maximum(conv(DILATED_WEIGHTS, padding=2, dilation=2) + conv(STEM_WEIGHTS), 0)


DILATED_SUM = [
    Graph("conv_dilated_by_taps_sum_relu_keeps_nan_in_tail",
          [helper.make_node("Conv", ["x", "stem"], ["s"]),
           helper.make_node("Conv", ["x", "w"], ["c"], dilations=[2, 2], pads=[2, 2, 2, 2]),
           helper.make_node("Add", ["c", "s"], ["t"]), helper.make_node("Relu", ["t"], ["y"])],
          {"x": DILATED_SOURCE}, dilated_sum,
          constants={"w": DILATED_WEIGHTS, "stem": STEM_WEIGHTS}),
]

PRODUCT_WEIGHTS = np.random.default_rng(5).standard_normal((40, 96)).astype(np.float32) / 6
PRODUCT_ROW = np.random.default_rng(6).standard_normal(96).astype(np.float32)
PRODUCT_PLANE = np.random.default_rng(7).standard_normal((16, 96)).astype(np.float32)


def product_then(*nodes, outputs=None, reference):
    """A MatMul of x (8, 2, 40) by PRODUCT_WEIGHTS into "p", then `nodes`; the reference takes x
    and p."""
    constants = {"w": PRODUCT_WEIGHTS, "row": PRODUCT_ROW, "plane": PRODUCT_PLANE.reshape(8, 2, 96)}
    return dict(nodes=[helper.make_node("MatMul", ["x", "w"], ["p"]), *nodes],
                inputs={"x": (8, 2, 40)}, constants=constants, outputs=outputs,
                reference=lambda x: reference(x, x @ PRODUCT_WEIGHTS.astype(np.float64)))


CASES = [
    Module("matmul_batches_of_one_row_by_constant", ByConstant(16, 24), [(6, 1, 16)]),
    Module("matmul_rank_4_batches_by_constant", ByConstant(16, 24), [(2, 3, 5, 16)]),
    Module("matmul_batches_by_constant_of_rank_3", ByConstant(1, 16, 24), [(3, 4, 16)]),
    Module("matmul_batches_by_input_matrix", Call(torch.matmul), [(2, 3, 4, 5), (5, 6)]),
    Module("matmul_batches_by_batched_constant", ByConstant(3, 16, 8), [(3, 4, 16)]),
    # Constant weights whose rows the step lays out longer than they are.
    Module("matmul_by_constant_of_padded_rows", ByConstant(24, 1024), [(6, 1, 24)]),
    Module("gemm_by_transposed_constant_of_padded_rows", torch.nn.Linear(40, 512), [(3, 40)]),
    # A product takes in a constant row after it as its bias and activations after that; not a
    # sum of another shape, nor anything after a result that another node reads too.
    Module("matmul_bias_and_relu_fused", torch.nn.Sequential(torch.nn.Linear(40, 96),
                                                           torch.nn.ReLU()), [(8, 2, 40)]),
    Module("gemm_bias_and_clip_fused", torch.nn.Sequential(torch.nn.Linear(40, 96),
                                                         torch.nn.ReLU6()), [(16, 40)]),
    # Widths that fill no block of eight, over more rows than one block of the kernel takes.
    Module("matmul_odd_widths_bias_and_relu_fused",
           torch.nn.Sequential(torch.nn.Linear(37, 45), torch.nn.ReLU()), [(70, 1, 37)]),
    Graph("matmul_row_first_then_tanh_fused", **product_then(
        helper.make_node("Add", ["row", "p"], ["s"]), helper.make_node("Tanh", ["s"], ["y"]),
        reference=lambda x, p: np.tanh(p + PRODUCT_ROW))),
    Graph("matmul_sum_of_a_plane_not_bias", **product_then(
        helper.make_node("Add", ["p", "plane"], ["s"]), helper.make_node("Relu", ["s"], ["y"]),
        reference=lambda x, p: np.maximum(p + PRODUCT_PLANE.reshape(8, 2, 96), 0))),
    Graph("matmul_activation_then_row_not_bias", **product_then(
        helper.make_node("Relu", ["p"], ["r"]), helper.make_node("Add", ["r", "row"], ["y"]),
        reference=lambda x, p: np.maximum(p, 0) + PRODUCT_ROW)),
    Graph("matmul_result_read_twice_keeps_its_step", **product_then(
        helper.make_node("Add", ["p", "row"], ["s"]), helper.make_node("Relu", ["s"], ["y"]),
        outputs=["p", "y"], reference=lambda x, p: (p, np.maximum(p + PRODUCT_ROW, 0)))),
    # Normalisations that stay steps of their own: after a concatenation, with and without the
    # ReLU taken in, and over sequences, where the ReLU's result is read twice.
    Module("batchnorm_of_concat_then_relu_and_alone", PreActivation(), [PRE_ACTIVATION_SOURCE]),
    Module("batchnorm_1d_relu_read_twice", SequenceNormalization(), [(2, 11, 9)]),
    Module("batchnorm_of_concat_written_by_the_join", DenseLayer(), [PRE_ACTIVATION_SOURCE]),
    Module("batchnorm_of_concat_along_rows", DenseLayer(axis=2), [PRE_ACTIVATION_SOURCE]),
    Module("same_shape_views_between_channels_last_steps", SameShapeViews(), [(1, 5, 10, 14)]),
    Module("channels_moved_to_the_end_and_back", MovedChannels(), [(2, 5, 9, 13)]),
    Module("conv_sums_over_residuals_read_last_or_again", OverwrittenSums(), [(1, 40, 9, 11)]),
    Module("batchnorm_of_volumes_joined_and_alone", VolumeLayer(), [VOLUME_SOURCE]),
    Graph("batchnorm_of_concat_with_a_constant_part",
          [helper.make_node("Concat", ["x", "c"], ["j"], axis=-3),
           helper.make_node("BatchNormalization", ["j", "scale", "bias", "mean", "var"], ["n"],
                            epsilon=1e-3),
           helper.make_node("Relu", ["n"], ["y"])],
          {"x": (2, 5, 6, 7)}, normalized_join,
          constants={"c": JOINED_CONSTANT, **JOINED_STATISTICS}),
    Module("conv_clamped_twice", ClampedConvolution(), [(1, 6, 7, 9)]),
    Module("conv_depthwise_three_channels", torch.nn.Conv2d(3, 3, 3, padding=1, groups=3),
           [(1, 3, 17, 19)]),
    Module("conv_dilation_as_wide_as_padding", torch.nn.Conv2d(4, 8, 3, dilation=6, padding=6),
           [(1, 4, 11, 13)]),
    # Dilations wide beside the image: outer taps meet only padding on one axis, on both, or
    # on some results only, with strides, groups, a diagonal kernel and other ranks.
    Module("conv_dilated_taps_partly_in_padding",
           torch.nn.Conv2d(16, 16, 3, dilation=12, padding=12), [(1, 16, 9, 16)]),
    Module("conv_dilated_taps_only_centre_live",
           torch.nn.Conv2d(16, 8, 3, dilation=36, padding=36), [(2, 16, 9, 16)]),
    Module("conv_dilated_strided_taps_in_padding",
           torch.nn.Conv2d(8, 8, 3, stride=2, dilation=7, padding=7), [(1, 8, 6, 9)]),
    Module("conv_dilated_depthwise_taps_in_padding",
           torch.nn.Conv2d(8, 8, 3, dilation=10, padding=10, groups=8), [(1, 8, 7, 12)]),
    Module("conv_dilated_three_channels_taps_in_padding",
           torch.nn.Conv2d(3, 3, 3, dilation=9, padding=9, groups=3), [(1, 3, 8, 20)]),
    Module("conv_dilated_1d_outer_taps_in_padding",
           torch.nn.Conv1d(4, 6, 5, dilation=4, padding=8), [(1, 4, 6)]),
    # Dilated windows of enough channels for the product, which adds tap by tap where each tap
    # meets the source: a sum and a ReLU taken in, with a partial column of results; strides,
    # uneven dilations and two images; taps deeper than one pass over the weights; results whose
    # windows meet only padding, which keep the bias, clamped.
    Module("conv_dilated_taps_sum_and_relu_fused", InnerResidual(20, dilation=4),
           [(1, 20, 9, 11)]),
    Module("conv_dilated_taps_strided_uneven",
           torch.nn.Conv2d(40, 24, 3, stride=2, dilation=(3, 2), padding=(3, 2)),
           [(2, 40, 10, 9)]),
    Module("conv_dilated_taps_deeper_than_a_pass",
           torch.nn.Conv2d(272, 16, 3, dilation=5, padding=5), [(1, 272, 6, 7)]),
    Module("conv_dilated_results_only_padding",
           torch.nn.Sequential(torch.nn.Conv2d(16, 8, 3, dilation=4, padding=9), torch.nn.ReLU()),
           [(1, 16, 5, 6)]),
    Module("conv_dilated_3d_taps_in_padding",
           torch.nn.Conv3d(4, 4, 3, dilation=(5, 1, 6), padding=(5, 1, 6)), [(1, 4, 4, 5, 7)]),
    Module("conv_padding_wider_than_window", torch.nn.Conv2d(4, 6, 3, padding=3),
           [(1, 4, 7, 9)]),
    Module("conv_groups_of_four_channels", torch.nn.Conv2d(12, 12, 3, padding=1, groups=3),
           [(1, 12, 9, 10)]),
    # Groups of eight channels each way: strides of 1 and 2, rows split into blocks of results,
    # rows of one block and of several with padding on both sides, a row narrower than the window,
    # no padding, an even size whose last stride-2 window ends short of the padding, padding at the
    # end wider than the window reaches, and the clamps that the kernel takes in.
    Module("conv_groups_of_eight_relu",
           torch.nn.Sequential(torch.nn.Conv2d(24, 24, 3, padding=1, groups=3), torch.nn.ReLU()),
           [(2, 24, 7, 13)]),
    Module("conv_groups_of_eight_stride2_relu6",
           torch.nn.Sequential(torch.nn.Conv2d(16, 16, 3, stride=2, padding=1, groups=2),
                               torch.nn.ReLU6()), [(1, 16, 12, 22)]),
    Module("conv_groups_of_eight_stride2_odd_without_bias",
           torch.nn.Conv2d(32, 32, 3, stride=2, padding=1, groups=4, bias=False), [(1, 32, 9, 3)]),
    Module("conv_groups_of_eight_unpadded_sigmoid",
           torch.nn.Sequential(torch.nn.Conv2d(16, 16, 3, groups=2), torch.nn.Sigmoid()),
           [(1, 16, 6, 15)]),
    Module("conv_groups_of_eight_narrow_plane",
           torch.nn.Conv2d(16, 16, 3, padding=1, groups=2), [(1, 16, 5, 2)]),
    Module("conv_groups_of_eight_rows_of_several_blocks",
           torch.nn.Conv2d(16, 16, 3, padding=1, groups=2), [(1, 16, 4, 30)]),
    Module("conv_groups_of_eight_stride2_rows_of_several_blocks",
           torch.nn.Conv2d(24, 24, 3, stride=2, padding=1, groups=3), [(1, 24, 5, 45)]),
    Graph("conv_groups_of_eight_padding_past_reach",
          [helper.make_node("Conv", ["x", "w"], ["y"], group=2, pads=[0, 1, 2, 2])],
          {"x": (1, 16, 6, 9)},
          lambda x: F.conv2d(F.pad(torch.from_numpy(x), [1, 2, 0, 2]),
                             torch.from_numpy(UNEVEN_WEIGHTS[:, :8].astype(np.float64)), groups=2),
          constants={"w": UNEVEN_WEIGHTS[:, :8].copy()}),
    Module("conv_transpose_kernel_as_stride", torch.nn.ConvTranspose2d(8, 3, 2, stride=2),
           [(2, 8, 5, 7)]),
    # A channel count that leaves a partial group of four, one output, a tile that is not square.
    Module("conv_transpose_kernel_as_stride_tile_of_one_output",
           torch.nn.ConvTranspose2d(6, 1, (2, 3), stride=(2, 3), bias=False), [(1, 6, 4, 5)]),
    # One output doubled in height and width, from channels that fit in registers.
    Module("conv_transpose_kernel_as_stride_one_output_doubled",
           torch.nn.ConvTranspose2d(16, 1, 2, stride=2), [(2, 16, 3, 5)]),
    Module("conv_transpose_one_output_doubled_then_sigmoid",
           torch.nn.Sequential(torch.nn.ConvTranspose2d(12, 1, 2, stride=2), torch.nn.Sigmoid()),
           [(1, 12, 4, 3)]),
    Module("conv_transpose_kernel_as_stride_two_outputs_doubled_in_height",
           torch.nn.ConvTranspose2d(4, 2, (2, 1), stride=(2, 1), bias=False), [(1, 4, 3, 6)]),
    # Eight products a pixel from channels that end inside a vector, with the logistic taken in;
    # four from a row of an odd number of pixels and an odd number of channels, with a ReLU.
    Module("conv_transpose_kernel_as_stride_sigmoid",
           torch.nn.Sequential(torch.nn.ConvTranspose2d(19, 2, 2, stride=2), torch.nn.Sigmoid()),
           [(1, 19, 3, 7)]),
    Module("conv_transpose_kernel_as_stride_relu",
           torch.nn.Sequential(torch.nn.ConvTranspose2d(15, 1, 2, stride=2), torch.nn.ReLU()),
           [(2, 15, 4, 9)]),
    Module("conv_transpose_kernel_as_stride_3d", torch.nn.ConvTranspose3d(4, 2, 2, stride=2),
           [(1, 4, 3, 4, 5)]),
    Module("conv_transpose_unit_stride",
           torch.nn.ConvTranspose2d(6, 4, 3, padding=1, dilation=2, groups=2), [(1, 6, 9, 8)]),
    Module("conv_activation_and_sum_fused", ResidualBlock(), [(1, 8, 10, 12)]),
    # Dense 3 x 3 convolutions of enough channels run by 4 x 4 tiles: partial tiles at the right
    # and bottom edges, result channels that leave part of a weight column unused, a batch, no
    # padding, a sum and bounds taken into the tiles, a bound after them, many channels, and
    # padding of two rows above and one column to the right only.
    Module("conv_tiles_partial_at_edges", torch.nn.Conv2d(16, 24, 3, padding=1),
           [(2, 16, 17, 26)]),
    Module("conv_tiles_without_padding", torch.nn.Conv2d(16, 16, 3, bias=False),
           [(1, 16, 22, 23)]),
    Module("conv_tiles_activation_and_sum_fused", ResidualBlock(16), [(1, 16, 17, 19)]),
    Module("conv_tiles_mobile_activations", TiledActivations(), [(1, 16, 18, 18)]),
    Module("conv_tiles_many_channels", torch.nn.Conv2d(64, 64, 3, padding=1), [(1, 64, 20, 20)]),
    # The transforms would carry a NaN or an infinity to every result of its tile.
    Graph("conv_tiles_keep_nan_and_infinities",
          [helper.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])], {"x": TILED_SOURCE},
          lambda x: F.conv2d(torch.from_numpy(x.astype(np.float64)),
                             torch.from_numpy(UNEVEN_WEIGHTS.astype(np.float64)), padding=1),
          constants={"w": UNEVEN_WEIGHTS}),
    unpadded_convolution("conv_tiles_keep_infinite_weight", (1, 16, 14, 14), INFINITE_WEIGHTS),
    Graph("conv_tiles_uneven_padding",
          [helper.make_node("Conv", ["x", "w"], ["y"], pads=[2, 0, 0, 1])], {"x": (1, 16, 13, 17)},
          lambda x: F.conv2d(F.pad(torch.from_numpy(x), [0, 1, 2, 0]),
                             torch.from_numpy(UNEVEN_WEIGHTS.astype(np.float64))),
          constants={"w": UNEVEN_WEIGHTS}),
    # Small maps of many channels by 2 x 2 tiles: two images and a partial column of results; tiles
    # past the bottom and right edges with a ReLU and then a sum and a ReLU taken in; and a NaN,
    # which reaches only the results whose windows hold it.
    Module("conv_small_tiles_partial_column", torch.nn.Conv2d(64, 72, 3, padding=1),
           [(2, 64, 4, 4)]),
    Module("conv_small_tiles_partial_at_edges_sum_and_relu_fused", InnerResidual(176),
           [(1, 176, 7, 7)]),
    Graph("conv_small_tiles_keep_nan",
          [helper.make_node("Conv", ["x", "w"], ["c"], pads=[1, 1, 1, 1]),
           helper.make_node("Relu", ["c"], ["y"])], {"x": SMALL_TILE_SOURCE},
          lambda x: F.relu(F.conv2d(torch.from_numpy(x.astype(np.float64)),
                                    torch.from_numpy(SMALL_TILE_WEIGHTS.astype(np.float64)),
                                    padding=1)).numpy(),
          constants={"w": SMALL_TILE_WEIGHTS}),
    Graph("conv_small_tiles_keep_infinities",
          [helper.make_node("Conv", ["x", "w"], ["y"], pads=[1, 1, 1, 1])],
          {"x": SMALL_TILE_INFINITIES},
          lambda x: F.conv2d(torch.from_numpy(x.astype(np.float64)),
                             torch.from_numpy(SMALL_TILE_WEIGHTS.astype(np.float64)), padding=1),
          constants={"w": SMALL_TILE_WEIGHTS}),
    unpadded_convolution("conv_small_tiles_keep_infinite_weight", (1, 64, 4, 6),
                         SMALL_TILE_INFINITE_WEIGHTS),
    # Dilated windows by tiles of results d apart, by 2 x 2 tiles where the 4 x 4 ones' weights
    # would not repay on so few tiles: two images, a partial column of results and sides that are
    # no multiple of twice the dilation; uneven dilations with a pad below one of them, which
    # shrinks the result; and a NaN, which again reaches only the results whose windows hold it.
    Module("conv_small_tiles_dilated_partial_column",
           torch.nn.Conv2d(192, 168, 3, padding=2, dilation=2), [(2, 192, 9, 8)]),
    Module("conv_small_tiles_dilated_uneven_pads",
           torch.nn.Conv2d(192, 160, 3, dilation=(2, 3), padding=(1, 3)), [(1, 192, 12, 12)]),
    Graph("conv_small_tiles_dilated_keep_nan",
          [helper.make_node("Conv", ["x", "w"], ["c"], dilations=[2, 2], pads=[2, 2, 2, 2]),
           helper.make_node("Relu", ["c"], ["y"])], {"x": DILATED_TILE_SOURCE},
          lambda x: F.relu(F.conv2d(torch.from_numpy(x.astype(np.float64)),
                                    torch.from_numpy(DILATED_TILE_WEIGHTS.astype(np.float64)),
                                    padding=2, dilation=2)).numpy(),
          constants={"w": DILATED_TILE_WEIGHTS}),
    # The same by 4 x 4 tiles: partial tiles of two images, a sum and a ReLU taken in, uneven
    # dilations and pads, and a NaN, whose tiles take the direct sums.
    Module("conv_tiles_dilated_partial_two_images",
           torch.nn.Conv2d(16, 24, 3, padding=2, dilation=2), [(2, 16, 17, 19)]),
    Module("conv_tiles_dilated_sum_and_relu_fused", InnerResidual(16, dilation=3),
           [(1, 16, 11, 13)]),
    Module("conv_tiles_dilated_uneven_pads",
           torch.nn.Conv2d(32, 16, 3, dilation=(2, 3), padding=(1, 3)), [(1, 32, 20, 21)]),
    Graph("conv_tiles_dilated_keep_nan",
          [helper.make_node("Conv", ["x", "w"], ["y"], dilations=[2, 2], pads=[2, 2, 2, 2])],
          {"x": DILATED_TILE_SOURCE[:, :16]},
          lambda x: F.conv2d(torch.from_numpy(x.astype(np.float64)),
                             torch.from_numpy(UNEVEN_WEIGHTS.astype(np.float64)), padding=2,
                             dilation=2),
          constants={"w": UNEVEN_WEIGHTS}),
    Module("conv_mobile_activations_fused", Activations(), [(1, 12, 9, 11)]),
    # Windows gathered into rows for one product, or on small maps, where many taps meet padding,
    # products tap by tap: a sum and a ReLU taken in, blocks of rows of uneven sizes (9 pixels), a
    # partial column of results, windows deeper than one pass over the weights with a stride and
    # two images, a 5 x 5 window, and maps of more pixels than one gathering holds.
    Graph("max_pool_channels_last_keeps_nan",
          [helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[3, 3], strides=[2, 2],
                            pads=[1, 1, 1, 1])], {"x": POOLED},
          lambda x: F.max_pool2d(torch.from_numpy(x), 3, 2, padding=1).numpy()),
    Module("conv_gathered_sum_and_relu_fused", InnerResidual(20), [(1, 20, 3, 3)]),
    Module("conv_gathered_deep_windows_strided",
           torch.nn.Sequential(torch.nn.Conv2d(48, 24, 3, stride=2, padding=1), torch.nn.ReLU6()),
           [(2, 48, 9, 11)]),
    Module("conv_gathered_5x5", torch.nn.Conv2d(16, 40, 5, padding=2), [(1, 16, 9, 7)]),
    Module("conv_gathered_in_two_parts", torch.nn.Conv2d(20, 16, 3, padding=1, bias=False),
           [(1, 20, 17, 17)]),
    Module("conv_gathered_windows_deeper_than_a_pass",
           torch.nn.Conv2d(32, 16, 3, stride=2, padding=1), [(1, 32, 47, 45)]),
    # Strided and wide enough to run tap by tap with few taps in the padding: two passes over a
    # tap's channels, and a last column of results of eight channels.
    Module("conv_strided_wide_tap_by_tap",
           torch.nn.Sequential(torch.nn.Conv2d(272, 40, 3, stride=2, padding=1), torch.nn.ReLU6()),
           [(2, 272, 19, 23)]),
    # Passes whose weights outgrow the second-level cache, which run column by column over every
    # block: gathered, a first pass so and a last one block by block, with a sum and a ReLU; tap
    # by tap on a map whose border taps meet padding.
    Module("conv_gathered_wide_pass_sum_and_relu_fused", SummedConvolution(32, 272, stride=2),
           [(1, 32, 11, 13), (1, 272, 5, 6)]),
    Module("conv_by_taps_wide_pass", torch.nn.Conv2d(256, 272, 3, padding=1), [(1, 256, 4, 4)]),
    # Large enough that the library runs the product rather than the plain operator.
    Module("gate_per_channel_channels_last", SqueezeExcite(), [(1, 16, 16, 20)]),
    Module("elementwise_rows_channels_last", RowArithmetic(), [(1, 5, 7, 9)]),
    Module("elementwise_rows_held_in_registers", RowArithmetic(8), [(1, 8, 5, 6)]),
    Module("gate_first_of_odd_channels_channels_last", SqueezeExcite(6, gate_first=True),
           [(1, 6, 24, 30)]),
    Module("gate_and_skip_sum_channels_last", GatedSkip(), [(1, 16, 16, 24)]),
    # Rows of channels that end inside a vector, after whole ones and with none, on odd sizes.
    Module("gate_and_skip_sum_of_20_channels_channels_last", GatedSkip(20), [(1, 20, 13, 17)]),
    Module("gate_first_and_skip_first_of_5_channels_channels_last", GatedSkip(5, gate_first=True),
           [(1, 5, 31, 41)]),
    # Of enough elements for the product's own step: two images, channels that end inside the
    # third vector; and a single column enlarged.
    Module("gate_and_sum_of_doubled_addend", GatedSumOfDoubled(),
           [(2, 19, 12, 18), (1, 19, 1, 1), (2, 19, 6, 9)]),
    Module("gate_and_sum_of_doubled_addend_read_twice", GatedSumOfDoubled(8, True),
           [(1, 8, 256, 2), (1, 8, 1, 1), (1, 8, 128, 1)]),
    Module("gate_and_sum_row_major", Call(lambda x, gate, z: x * gate + z),
           [(1, 8, 24, 24), (1, 8, 1, 1), (1, 8, 24, 24)]),
    Module("elementwise_steps_of_the_library",
           Call(lambda x, gate: torch.sigmoid(x) * gate - torch.clamp(x, 0, 6)),
           [(1, 8, 24, 24), (1, 8, 1, 1)]),
    Module("resize_before_projection", ResizedProjection(), [(1, 12, 7, 9)]),
    # Doubling: a partial block of channels and a single row, whose neighbours are itself.
    Module("resize_bilinear_doubling_single_row",
           Call(F.interpolate, scale_factor=2, mode="bilinear", align_corners=False),
           [(2, 6, 1, 5)]),
    Module("resize_bilinear_doubling",
           Call(F.interpolate, scale_factor=2, mode="bilinear", align_corners=False),
           [(1, 8, 4, 7)]),
    # Channels that end inside the second vector, and a single column.
    Module("resize_bilinear_doubling_channels_past_a_vector",
           Call(F.interpolate, scale_factor=2, mode="bilinear", align_corners=False),
           [(1, 19, 5, 3)]),
    Module("resize_bilinear_doubling_single_column",
           Call(F.interpolate, scale_factor=2, mode="bilinear", align_corners=False),
           [(2, 16, 4, 1)]),
    # Averages over windows that tile the map: one channel with a row and columns past the last
    # window, which are left out; channels, two images and windows that are not square.
    Module("average_pool_tiles_one_channel", torch.nn.AvgPool2d(4), [(1, 1, 13, 18)]),
    Module("average_pool_tiles_of_channels", torch.nn.AvgPool2d((2, 3)), [(2, 11, 6, 9)]),
    # Channels in a run of four vectors, one vector more, and two past the vectors.
    Module("resize_bilinear_doubling_of_22_channels",
           Call(F.interpolate, scale_factor=2, mode="bilinear", align_corners=False),
           [(1, 22, 3, 4)]),
    Module("resize_bilinear_halving_odd_size",
           Call(F.interpolate, size=(3, 4), mode="bilinear", align_corners=False),
           [(1, 5, 7, 9)]),
    Module("resize_bilinear_fraction_of_odd_size",
           Call(F.interpolate, scale_factor=1.5, mode="bilinear", align_corners=False),
           [(1, 2, 5, 7)]),
    # Enlarged sixteen times, as a segmenter's scores: pixels of 37 channels, whose last vector
    # ends inside the next pixel, and two images.
    Module("resize_bilinear_sixteen_times_odd_channels",
           Call(F.interpolate, scale_factor=16, mode="bilinear", align_corners=False),
           [(2, 37, 3, 4)]),
    # Few channels enlarged by about eight to odd sizes, as a segmentation head's classes are,
    # over two images, which go by whole rows.
    Module("resize_bilinear_enlargement_of_few_channels",
           Call(F.interpolate, size=(37, 29), mode="bilinear", align_corners=False),
           [(2, 3, 5, 4)]),
    Module("resize_bilinear_of_many_channels",
           Call(F.interpolate, scale_factor=3, mode="bilinear", align_corners=False),
           [(1, 40, 3, 5)]),
    Module("concat_and_softmax_over_channels", JoinedSoftmax(), [(1, 4, 6, 7)]),
] + DEPTHWISE + SWISH + PIXEL + LOGISTIC + CHANNEL_MEANS + TAPPED_NAN + DILATED_SUM + GROUPED + (
    GROUPED_WIDTHS)
