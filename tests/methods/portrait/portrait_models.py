"""Background-replacement models whose masks are weighted sums of their inputs' channels.

Weights are halves and quarters, and every mask has an eighth added before it is scaled to 0..1, so
that truncating it to a byte gives the exact sum rounded down.
"""

import numpy as np

from onnx_fixture import Model

RED, GREEN, BLUE = np.eye(3)
GRAY = np.ones(1)


class Portrait(Model):
    def __init__(self, height, width, step, border=0):
        super().__init__()
        self.size, self.step, self.border = [height, width], step, border
        self.grid = [1, step * step, (height - 2 * border) // step, (width - 2 * border) // step]

    def image(self, name, channels=3):
        return self.input(name, "image", [1, channels, *self.size])

    def blocks(self, image, mix):
        """The mix of the image's channels, with each position in a block as a channel."""
        step, border = self.step, self.border
        weights = np.zeros([step * step, len(mix), step + 2 * border, step + 2 * border])
        for channel in range(step * step):
            weights[channel, :, border + channel // step, border + channel % step] = mix
        return self.conv(image, weights, strides=[step, step])

    def scaled(self, value, channels, factor, offset=0.0):
        return self.conv(value, factor * np.eye(channels)[:, :, None, None],
                         np.full(channels, offset))

    def mask(self, name, *terms, shape=None):
        shape = shape or self.grid
        total = self.op("Sum", *terms) if len(terms) > 1 else terms[0]
        self.output(name, "array", shape, self.scaled(total, shape[1], 1 / 255, 0.125 / 255))

    def probability(self, image):
        """The blue value of the first pixel, over 256."""
        self.output("human_prob", "array", [1, 1, 1, 1],
                    self.conv(image, BLUE.reshape(1, 3, 1, 1) / 256, strides=self.size))


def base(name, *geometry, masks=(("output", RED),), features=False, probability=True):
    model = Portrait(*geometry)
    frame = model.image("input")
    for output, mix in masks:
        model.mask(output, model.blocks(frame, mix))
    if features:
        model.output("features", "array", model.grid, model.blocks(frame, GREEN))
    if probability:
        model.probability(frame)
    model.save(name)


def standard_temporal(name):
    """Half the stored mask, a quarter of the stored frame's red and of the frame's blue."""
    model = Portrait(144, 256, 8)
    model.mask("output", model.blocks(model.image("input1"), BLUE / 4),
               model.blocks(model.image("input2"), RED / 4),
               model.blocks(model.image("input3", 1), GRAY / 2))
    model.save(name)


def premium_temporal(name, *geometry):
    """Half the stored mask and a quarter of the features."""
    model = Portrait(*geometry)
    model.mask("output", model.blocks(model.image("input3", 1), GRAY / 2),
               model.scaled(model.input("features", "array", model.grid), 16, 1 / 4))
    model.save(name)


def supreme_temporal(name):
    """The mask is the features; the matte half the stored mask and a quarter of the frame's red."""
    model = Portrait(288, 512, 4)
    model.mask("mask", model.input("features", "array", model.grid))
    model.mask("matte", model.conv(model.image("input1"), RED.reshape(1, 3, 1, 1) / 4),
               model.scaled(model.image("input3", 1), 1, 1 / 2), shape=[1, 1, 288, 512])
    model.save(name)


base("bgr_mac_basic", 144, 256, 8, 4, probability=False)
base("bgr_mac", 144, 256, 8)
standard_temporal("afn_mac")
base("bgr_mac_premium", 144, 256, 4, features=True)
premium_temporal("afn_mac_premium", 144, 256, 4)
base("bgr_mac_ultimate", 288, 512, 4, features=True)
premium_temporal("afn_mac_ultimate", 288, 512, 4)
base("bgr_mac_supreme", 288, 512, 4, masks=[("mask", RED), ("hair_mask", BLUE)], features=True)
supreme_temporal("afn_mac_supreme")
base("without_probability", 144, 256, 8, probability=False)
