"""float64 references of the operators that read a map at computed points, one point at a time.

They are written for clarity, not speed: the cases that use them are small.
"""

import itertools
import math

import numpy as np

CUBIC_A = -0.75


def unnormalize(g, size, align_corners):
    return (g + 1) / 2 * (size - 1) if align_corners else ((g + 1) * size - 1) / 2


def reflect(x, low, high):
    span = high - low
    if span <= 0:
        return low
    distance = abs(x - low)
    flips = math.floor(distance / span)
    extra = distance - flips * span
    return low + extra if flips % 2 == 0 else high - extra


def pad(x, size, padding, align_corners):
    if padding == "zeros":
        return x
    if padding == "reflection":
        x = reflect(x, 0, size - 1) if align_corners else reflect(x, -0.5, size - 0.5)
    return min(max(x, 0), size - 1)


def cubic(d):
    d = abs(d)
    if d <= 1:
        return ((CUBIC_A + 2) * d - (CUBIC_A + 3)) * d * d + 1
    if d < 2:
        return ((CUBIC_A * d - 5 * CUBIC_A) * d + 8 * CUBIC_A) * d - 4 * CUBIC_A
    return 0


def axis_taps(g, size, mode, padding, align_corners):
    """(index, weight) pairs along one axis; taps outside the map are left out, reading 0."""
    if not math.isfinite(g):
        return []
    x = unnormalize(g, size, align_corners)
    if mode == "cubic":
        base = math.floor(x)
        taps = [(pad(base + k, size, padding, align_corners), cubic(x - base - k))
                for k in (-1, 0, 1, 2)]
    else:
        x = pad(x, size, padding, align_corners)
        if mode == "nearest":
            taps = [(np.rint(x), 1.0)]  # Halves to even.
        else:
            base = math.floor(x)
            taps = [(base, 1 - (x - base)), (base + 1, x - base)]
    return [(int(i), w) for i, w in taps if 0 <= i <= size - 1]


def grid_sample(x, grid, mode="linear", padding="zeros", align_corners=0):
    """x is (N, C, spatial...) and grid (N, points..., rank), its innermost axis first."""
    mode = {"bilinear": "linear", "bicubic": "cubic"}.get(mode, mode)
    sizes = x.shape[2:]
    rank = len(sizes)
    out = np.zeros(x.shape[:2] + grid.shape[1:-1])
    for n in range(x.shape[0]):
        for point in np.ndindex(*grid.shape[1:-1]):
            g = grid[(n, *point)]
            axes = [axis_taps(g[rank - 1 - d], sizes[d], mode, padding, align_corners)
                    for d in range(rank)]
            for taps in itertools.product(*axes):
                index = tuple(i for i, _ in taps)
                weight = np.prod([w for _, w in taps])
                out[(n, slice(None), *point)] += weight * x[(n, slice(None), *index)]
    return out


def bilinear(image, y, x):
    """image (C, H, W) at (y, x); 0 beyond a pixel outside the map, the edge within it."""
    _, height, width = image.shape
    if not (-1 <= y <= height and -1 <= x <= width):
        return np.zeros(image.shape[0])
    y, x = max(y, 0.0), max(x, 0.0)
    y_low, x_low = int(y), int(x)
    y_high, x_high = y_low + 1, x_low + 1
    if y_low >= height - 1:
        y = y_low = y_high = height - 1
    if x_low >= width - 1:
        x = x_low = x_high = width - 1
    ly, lx = y - y_low, x - x_low
    return ((1 - ly) * (1 - lx) * image[:, y_low, x_low] + (1 - ly) * lx * image[:, y_low, x_high]
            + ly * (1 - lx) * image[:, y_high, x_low] + ly * lx * image[:, y_high, x_high])


def adaptive_samples(extent):
    """Samples a side of a bin: its extent rounded up; none for a box that is not finite, whose
    samples would all lie outside the map."""
    return max(math.ceil(extent), 0) if math.isfinite(extent) else 0


def roi_align(x, boxes, indices, height=1, width=1, ratio=0, scale=1.0, half_pixel=True,
              mode="avg"):
    """Boxes (R, 4) of x1, y1, x2, y2; a box of an image the batch lacks gives zeros."""
    out = np.zeros((len(boxes), x.shape[1], height, width))
    shift = 0.5 if half_pixel else 0.0
    for r, box in enumerate(boxes):
        n = int(indices[r])
        if not 0 <= n < x.shape[0]:
            continue
        x0, y0, x1, y1 = box * scale - shift
        box_height, box_width = y1 - y0, x1 - x0
        if not half_pixel:
            box_height, box_width = max(box_height, 1.0), max(box_width, 1.0)
        bin_height, bin_width = box_height / height, box_width / width
        rows = ratio or adaptive_samples(bin_height)
        columns = ratio or adaptive_samples(bin_width)
        for by, bx in itertools.product(range(height), range(width)):
            samples = [bilinear(x[n], y0 + (by + (i + 0.5) / rows) * bin_height,
                                x0 + (bx + (j + 0.5) / columns) * bin_width)
                       for i in range(rows) for j in range(columns)]
            if samples:
                pooled = np.max(samples, 0) if mode == "max" else np.mean(samples, 0)
                out[r, :, by, bx] = pooled
    return out
