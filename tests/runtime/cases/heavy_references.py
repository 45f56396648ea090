"""Float64 references for the heavy operators whose forms PyTorch does not compute itself.

Each works element by element from the operator's equations, with none of the runtime's
shortcuts: resampling builds one dense matrix per axis, recurrent layers step one batch entry
at a time.
"""

import math

import numpy as np
import torch
import torch.nn.functional as F


def convolution(x, w, b=None, strides=None, pads=None, dilations=None, group=1):
    """Conv with pads given as (begins..., ends...)."""
    spatial = x.ndim - 2
    pads = pads or [0] * 2 * spatial
    widths = []
    for axis in reversed(range(spatial)):
        widths += [pads[axis], pads[spatial + axis]]
    padded = F.pad(torch.from_numpy(x), widths)
    function = [F.conv1d, F.conv2d, F.conv3d][spatial - 1]
    return function(padded, torch.from_numpy(w), None if b is None else torch.from_numpy(b),
                    stride=strides or 1, dilation=dilations or 1, groups=group).numpy()


def same_pads(sizes, kernel, strides, upper):
    """The pads of auto_pad SAME_UPPER or SAME_LOWER for a forward window."""
    begins, ends = [], []
    for size, k, s in zip(sizes, kernel, strides):
        total = max(0, (-(-size // s) - 1) * s + k - size)
        begin = total // 2 if upper else total - total // 2
        begins.append(begin)
        ends.append(total - begin)
    return begins + ends


def transposed_convolution(x, w, b, strides, pads, output_shape):
    """ConvTranspose by scattering every tap; pads may be negative."""
    n, channels = x.shape[:2]
    taps = w.shape[2:]
    out = np.zeros((n, w.shape[1]) + tuple(output_shape))
    for position in np.ndindex(*x.shape[2:]):
        for tap in np.ndindex(*taps):
            target = [p * s + t - pad for p, s, t, pad in zip(position, strides, tap, pads)]
            if all(0 <= o < size for o, size in zip(target, output_shape)):
                index = (slice(None), slice(None)) + tuple(target)
                out[index] += x[(slice(None), slice(None)) + position] @ w[(slice(None),
                                                                            slice(None)) + tap]
    if b is not None:
        out += b.reshape((1, -1) + (1,) * len(output_shape))
    return out


def _source(mode, x, size_in, size_out, scale, roi_start, roi_end):
    if mode == "half_pixel":
        return (x + 0.5) / scale - 0.5
    if mode == "pytorch_half_pixel":
        return (x + 0.5) / scale - 0.5 if size_out > 1 else 0.0
    if mode == "align_corners":
        return 0.0 if size_out == 1 else x * (size_in - 1) / (size_out - 1)
    if mode == "asymmetric":
        return x / scale
    if mode == "tf_half_pixel_for_nn":
        return (x + 0.5) / scale
    if mode == "half_pixel_symmetric":
        adjustment = size_out / (size_in * scale)
        return size_in / 2 * (1 - adjustment) + (x + 0.5) / scale - 0.5
    if size_out == 1:  # tf_crop_and_resize
        return 0.5 * (roi_start + roi_end) * (size_in - 1)
    return roi_start * (size_in - 1) + x * (roi_end - roi_start) * (size_in - 1) / (size_out - 1)


def _nearest(rounding, position):
    below = math.floor(position)
    if rounding == "floor":
        return below
    if rounding == "ceil":
        return math.ceil(position)
    if position - below == 0.5:
        return below if rounding == "round_prefer_floor" else below + 1
    return round(position)


def _cubic(a, distance):
    d = abs(distance)
    if d <= 1:
        return (a + 2) * d ** 3 - (a + 3) * d ** 2 + 1
    if d < 2:
        return a * d ** 3 - 5 * a * d ** 2 + 8 * a * d - 4 * a
    return 0.0


def _axis_matrix(size_in, size_out, scale, options, roi_start, roi_end):
    """The weights of one axis, and which outputs fall outside a crop."""
    matrix = np.zeros((size_out, size_in))
    outside = np.zeros(size_out, bool)
    last = size_in - 1
    for x in range(size_out):
        position = _source(options["transform"], x, size_in, size_out, scale, roi_start, roi_end)
        if options["transform"] == "tf_crop_and_resize" and not 0 <= position <= last:
            outside[x] = True
            continue
        if options["mode"] == "nearest":
            taps = [(_nearest(options["rounding"], position), 1.0)]
        elif options["mode"] == "linear":
            position = min(max(position, 0), last)
            below = math.floor(position)
            taps = [(below, 1 - (position - below)), (below + 1, position - below)]
        else:
            below = math.floor(position)
            taps = [(below + k, _cubic(options["a"], position - below - k)) for k in (-1, 0, 1, 2)]
            if options["exclude_outside"]:
                taps = [(i, w if 0 <= i <= last else 0.0) for i, w in taps]
                total = sum(w for _, w in taps)
                taps = [(i, w / total) for i, w in taps]
        for index, weight in taps:
            matrix[x, min(max(index, 0), last)] += weight
    return matrix, outside


def resize(x, out_shape, scales, mode="nearest", transform="half_pixel",
           rounding="round_prefer_floor", a=-0.75, exclude_outside=0, roi=None,
           extrapolation=0.0):
    """Resampling of every axis; `scales` are those the positions use (out / in for sizes)."""
    options = {"mode": mode, "transform": transform, "rounding": rounding, "a": a,
               "exclude_outside": exclude_outside}
    rank = x.ndim
    y = x.astype(np.float64)
    outside = np.zeros(out_shape, bool)
    for axis in range(rank):
        start, end = (roi[axis], roi[rank + axis]) if roi is not None else (0.0, 1.0)
        matrix, out_of_crop = _axis_matrix(x.shape[axis], out_shape[axis], scales[axis], options,
                                           start, end)
        y = np.moveaxis(np.tensordot(matrix, np.moveaxis(y, axis, 0), axes=(1, 0)), 0, axis)
        index = [slice(None)] * rank
        index[axis] = out_of_crop
        outside[tuple(index)] = True
    y[outside] = extrapolation
    return y


ACTIVATIONS = {
    "Sigmoid": lambda x, a, b: 1 / (1 + np.exp(-x)),
    "Tanh": lambda x, a, b: np.tanh(x),
    "Relu": lambda x, a, b: np.maximum(x, 0),
    "Affine": lambda x, a, b: a * x + b,
    "LeakyRelu": lambda x, a, b: np.where(x < 0, a * x, x),
    "ThresholdedRelu": lambda x, a, b: np.where(x > a, x, 0),
    "ScaledTanh": lambda x, a, b: a * np.tanh(b * x),
    "HardSigmoid": lambda x, a, b: np.clip(a * x + b, 0, 1),
    "Elu": lambda x, a, b: np.where(x < 0, a * (np.exp(x) - 1), x),
    "Softsign": lambda x, a, b: x / (1 + np.abs(x)),
    "Softplus": lambda x, a, b: np.log1p(np.exp(x)),
}


def recurrent(cell, x, w, r, b=None, lengths=None, h0=None, c0=None, p=None,
              direction="forward", functions=None, clip=None, input_forget=0,
              linear_before_reset=0):
    """Y, Y_h and Y_c of an LSTM, GRU or RNN in layout 0; `functions` lists (name, alpha, beta)
    for each direction."""
    steps, batch, _ = x.shape
    directions, gates, hidden = w.shape[0], w.shape[1] // r.shape[2], r.shape[2]
    lengths = np.full(batch, steps) if lengths is None else lengths
    y = np.zeros((steps, directions, batch, hidden))
    y_h = np.zeros((directions, batch, hidden))
    y_c = np.zeros((directions, batch, hidden))
    bound = (lambda v: np.clip(v, -clip, clip)) if clip else (lambda v: v)
    for d in range(directions):
        fs = [lambda v, f=f: ACTIVATIONS[f[0]](bound(v), f[1], f[2]) for f in functions[d]]
        wb, rb = np.split(b[d], 2) if b is not None else (np.zeros(gates * hidden),) * 2
        for n in range(batch):
            h = h0[d, n] if h0 is not None else np.zeros(hidden)
            c = c0[d, n] if c0 is not None else np.zeros(hidden)
            for s in range(int(lengths[n])):
                t = int(lengths[n]) - 1 - s if direction == "reverse" or d == 1 else s
                if cell == "RNN":
                    h = fs[0](w[d] @ x[t, n] + r[d] @ h + wb + rb)
                elif cell == "LSTM":
                    i, o, f, g = np.split(w[d] @ x[t, n] + r[d] @ h + wb + rb, 4)
                    pi, po, pf = np.split(p[d], 3) if p is not None else (0, 0, 0)
                    i = fs[0](i + pi * c)
                    f = 1 - i if input_forget else fs[0](f + pf * c)
                    c = f * c + i * fs[1](g)
                    h = fs[0](o + po * c) * fs[2](c)
                else:
                    wz, wr, wh = np.split(w[d], 3)
                    rz, rr, rh = np.split(r[d], 3)
                    (bz, br, bh), (cz, cr, ch) = np.split(wb, 3), np.split(rb, 3)
                    z = fs[0](wz @ x[t, n] + rz @ h + bz + cz)
                    reset = fs[0](wr @ x[t, n] + rr @ h + br + cr)
                    if linear_before_reset:
                        candidate = fs[1](wh @ x[t, n] + reset * (rh @ h + ch) + bh)
                    else:
                        candidate = fs[1](wh @ x[t, n] + rh @ (reset * h) + ch + bh)
                    h = (1 - z) * candidate + z * h
                y[t, d, n] = h
            y_h[d, n], y_c[d, n] = h, c
    return y, y_h, y_c
