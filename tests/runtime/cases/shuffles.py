"""Cases of channel shuffles: a reshape into groups, a transpose of the groups and a reshape back.

The load writes such a chain as one step that permutes channels in whichever layout its
neighbours keep, and takes the slices of the shuffled channels that follow into it. The rows put
the chain between convolutions, so that the step runs channels last, and beside them the chains
that only look alike: another transpose, an input of another shape, a shuffled value read
elsewhere too, and maps whose two layouts have the same extents.
"""

import numpy as np
import torch
import torch.nn.functional as F
from onnx import helper

from case_library import Graph, Module

DRAW = np.random.default_rng(33)


def draw(*shape):
    return DRAW.standard_normal(shape).astype(np.float32)


def t(array):
    return torch.from_numpy(np.asarray(array, np.float64))


def ints(*values):
    return np.array(values, np.int64)


def shuffled(x, groups):
    n, c, h, w = x.shape
    return t(x).reshape(n, groups, c // groups, h, w).transpose(1, 2).reshape(n, c, h, w)


def conv(x, w):
    return F.conv2d(t(x), t(w), padding=1)


def chain(source, groups, channels, size, output="s", last_shape=None):
    """Reshape-Transpose-Reshape of `source`, with its targets as constants."""
    return ([helper.make_node("Reshape", [source, "grouped"], ["r"]),
             helper.make_node("Transpose", ["r"], ["p"], perm=[0, 2, 1, 3, 4]),
             helper.make_node("Reshape", ["p", "back"], [output])],
            {"grouped": ints(1, groups, channels // groups, *size),
             "back": last_shape if last_shape is not None else ints(1, -1, *size)})


def between_convolutions(name, groups, channels=12, size=(5, 7)):
    w_in, w_out = draw(channels, 3, 3, 3), draw(4, channels, 3, 3)
    nodes, constants = chain("c", groups, channels, size)
    return Graph(name,
                 [helper.make_node("Conv", ["x", "w_in"], ["c"], pads=[1, 1, 1, 1])] + nodes +
                 [helper.make_node("Conv", ["s", "w_out"], ["y"], pads=[1, 1, 1, 1])],
                 {"x": (1, 3, *size)},
                 lambda x: conv(shuffled(conv(x, w_in).numpy(), groups).numpy(), w_out),
                 constants={"w_in": w_in, "w_out": w_out, **constants})


def halves_between_convolutions(name, starts, ends, channels=12, groups=2):
    """A shuffle whose channels two Slices cut, each into a convolution of its own."""
    w_in = draw(channels, 3, 3, 3)
    nodes, constants = chain("c", groups, channels, (6, 5))
    slices, references = [], []
    for i, (start, end) in enumerate(zip(starts, ends)):
        width = len(range(channels)[slice(start, end)])
        w = draw(2, width, 3, 3)
        constants.update({f"w{i}": w, f"start{i}": ints(start), f"end{i}": ints(end)})
        slices += [helper.make_node("Slice", ["s", f"start{i}", f"end{i}", "axes"], [f"h{i}"]),
                   helper.make_node("Conv", [f"h{i}", f"w{i}"], [f"y{i}"], pads=[1, 1, 1, 1])]
        references.append((slice(start, end), w))
    return Graph(name,
                 [helper.make_node("Conv", ["x", "w_in"], ["c"], pads=[1, 1, 1, 1])] + nodes +
                 slices, {"x": (1, 3, 6, 5)},
                 lambda x: tuple(conv(shuffled(conv(x, w_in).numpy(), groups)[:, part].numpy(), w)
                                 for part, w in references),
                 constants={"w_in": w_in, "axes": ints(1), **constants})


def joined_parts_between_convolutions(name, widths, groups, starts, ends):
    """A Concat of convolutions of unequal widths, shuffled and cut by Slices."""
    channels = sum(widths)
    weights = [draw(width, 3, 3, 3) for width in widths]
    nodes = [helper.make_node("Conv", ["x", f"w_in{k}"], [f"c{k}"], pads=[1, 1, 1, 1])
             for k in range(len(widths))]
    nodes.append(helper.make_node("Concat", [f"c{k}" for k in range(len(widths))], ["c"], axis=1))
    shuffle, constants = chain("c", groups, channels, (4, 5))
    constants.update({f"w_in{k}": w for k, w in enumerate(weights)})
    constants.update({"axes": ints(1)})
    for i, (start, end) in enumerate(zip(starts, ends)):
        constants.update({f"start{i}": ints(start), f"end{i}": ints(end)})
        shuffle.append(helper.make_node("Slice", ["s", f"start{i}", f"end{i}", "axes"], [f"h{i}"]))
        shuffle.append(helper.make_node("Relu", [f"h{i}"], [f"y{i}"]))

    def reference(x):
        joined = torch.cat([conv(x, w) for w in weights], dim=1).numpy()
        return tuple(torch.relu(shuffled(joined, groups)[:, start:end])
                     for start, end in zip(starts, ends))
    return Graph(name, nodes + shuffle, {"x": (1, 3, 4, 5)}, reference, constants=constants)


class ShuffleUnit(torch.nn.Module):
    """Two branches joined, their channels shuffled and cut in halves, as exporters write it."""

    def __init__(self, channels, groups):
        super().__init__()
        self.groups = groups
        self.stem = torch.nn.Conv2d(3, channels, 3, padding=1)
        self.branch = torch.nn.Conv2d(channels // 2, channels // 2, 3, padding=1)
        self.head = torch.nn.Conv2d(channels, 8, 1)

    def shuffle(self, x):
        n, c, h, w = x.size()
        return x.view(n, self.groups, c // self.groups, h, w).transpose(1, 2).reshape(n, c, h, w)

    def forward(self, x):
        x = torch.relu(self.stem(x))
        for _ in range(2):
            kept, changed = x.chunk(2, dim=1)
            x = self.shuffle(torch.cat((kept, torch.relu(self.branch(changed))), dim=1))
        return self.head(x)


X = {"x": (2, 12, 5, 7)}

CASES = [
    between_convolutions("shuffle_of_two_groups_between_convolutions", 2),
    between_convolutions("shuffle_of_three_groups_between_convolutions", 3),
    # C, H and W equal: the step cannot tell the layouts apart by shape, and stays planar.
    between_convolutions("shuffle_of_a_map_as_wide_as_its_channels", 2, channels=6, size=(6, 6)),
    halves_between_convolutions("shuffled_halves_between_convolutions", [0, 6], [6, 12]),
    halves_between_convolutions("shuffled_ranges_that_clamp_and_overlap", [-5, 3, 0],
                                [1000, 9, 1]),
    halves_between_convolutions("shuffled_ranges_of_three_groups", [0, 4], [4, 12], groups=3),
    # The second half takes its even channels from two parts.
    joined_parts_between_convolutions("shuffle_of_parts_of_unequal_widths", [4, 6, 2], 2,
                                      [0, 6], [6, 12]),
    joined_parts_between_convolutions("shuffle_of_three_groups_of_parts", [6, 3, 3], 3,
                                      [0], [12]),
    Module("shuffle_units_of_two_groups", ShuffleUnit(16, 2), [(1, 3, 9, 11)], opset=13),
    Module("shuffle_units_of_four_groups", ShuffleUnit(16, 4), [(1, 3, 9, 11)], opset=13),
    # The shuffled value is a result too, so the slices stay as they are.
    Graph("shuffle_read_by_a_slice_and_the_graph",
          [*chain("x", 2, 12, (5, 7))[0],
           helper.make_node("Slice", ["s", "start", "end", "axes"], ["h"])],
          {"x": (1, 12, 5, 7)}, lambda x: (shuffled(x, 2), shuffled(x, 2)[:, 2:8]),
          constants={**chain("x", 2, 12, (5, 7))[1], "start": ints(2), "end": ints(8),
                     "axes": ints(1)}, outputs=["s", "h"]),
    # The same chain over an input of other axes reorders the same elements, but no channels.
    Graph("shuffle_chain_over_rows_of_another_shape",
          chain("x", 3, 6, (4, 5), last_shape=ints(2, 120))[0], {"x": (2, 6, 20)},
          lambda x: t(x).reshape(2, 3, 2, 4, 5).transpose(1, 2).reshape(2, 120),
          constants={"grouped": ints(2, 3, 2, 4, 5), "back": ints(2, 120)}),
    # Another transpose between the reshapes is no permutation of channels.
    Graph("reshape_transpose_reshape_of_the_rows",
          [helper.make_node("Reshape", ["x", "grouped"], ["r"]),
           helper.make_node("Transpose", ["r"], ["p"], perm=[0, 1, 2, 4, 3]),
           helper.make_node("Reshape", ["p", "back"], ["y"])], X,
          lambda x: t(x).reshape(2, 2, 6, 5, 7).transpose(3, 4).reshape(2, 12, 5, 7),
          constants={"grouped": ints(2, 2, 6, 5, 7), "back": ints(2, 12, 5, 7)}),
]
