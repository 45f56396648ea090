"""Cases of convolution, pooling, matrix products, resampling and recurrent layers."""

import numpy as np
import torch
import torch.nn.functional as F
from onnx import helper

import heavy_references as ref
from case_library import Graph, Module, Refused

DRAW = np.random.default_rng(7)


def weights(*shape, scale=0.5):
    return (DRAW.standard_normal(shape) * scale).astype(np.float32)


def f64(array):
    return np.asarray(array, np.float64)


class Call(torch.nn.Module):
    """A function of the inputs as a module, for the exporter."""

    def __init__(self, function, **options):
        super().__init__()
        self.function, self.options = function, options

    def forward(self, *inputs):
        return self.function(*inputs, **self.options)


class Addmm(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.bias = torch.nn.Parameter(torch.randn(7))
        self.weight = torch.nn.Parameter(torch.randn(5, 7))

    def forward(self, x):
        return torch.addmm(self.bias, x, self.weight, beta=0.5, alpha=2.0)


class WithState(torch.nn.Module):
    """A recurrent layer called with its initial states as inputs."""

    def __init__(self, layer):
        super().__init__()
        self.layer = layer

    def forward(self, x, *state):
        return self.layer(x, tuple(state) if len(state) > 1 else state[0])


class FinalState(torch.nn.Module):
    """A recurrent layer of which only the last hidden state is read."""

    def __init__(self, layer):
        super().__init__()
        self.layer = layer

    def forward(self, x):
        return self.layer(x)[1]


def interpolate(name, shape, opset=None, **options):
    return Module(name, Call(F.interpolate, **options), [shape], opset=opset)


MODULES = [
    Module("conv1d_groups_stride", torch.nn.Conv1d(6, 9, 5, stride=2, padding=2, groups=3),
           [(2, 6, 31)]),
    Module("conv2d_dilated", torch.nn.Conv2d(4, 8, 3, dilation=(2, 3), padding=(2, 3)),
           [(1, 4, 13, 15)]),
    Module("conv2d_depthwise_multiplier_stride2",
           torch.nn.Conv2d(16, 32, 3, stride=2, padding=1, groups=16), [(1, 16, 15, 14)]),
    Module("conv2d_reflect_padding", torch.nn.Conv2d(3, 6, 3, padding=1, padding_mode="reflect"),
           [(1, 3, 9, 10)]),
    Module("conv2d_pointwise", torch.nn.Conv2d(32, 16, 1), [(1, 32, 9, 20)]),
    # On one pixel, as after a global pooling: groups and a batch, then more filters and depth
    # than one block of the product holds.
    Module("conv2d_one_pixel_groups", torch.nn.Conv2d(40, 20, 1, groups=2), [(2, 40, 1, 1)]),
    Module("conv2d_one_pixel_wide", torch.nn.Conv2d(300, 530, 1), [(1, 300, 1, 1)]),
    Module("conv2d_deep_input", torch.nn.Conv2d(300, 10, 3, padding=1), [(1, 300, 6, 7)]),
    Module("conv3d_strided", torch.nn.Conv3d(2, 3, (3, 2, 3), stride=(1, 2, 1), padding=(1, 0, 1)),
           [(1, 2, 5, 6, 7)]),
    Module("conv_transpose2d_output_padding",
           torch.nn.ConvTranspose2d(4, 6, 3, stride=2, padding=1, output_padding=1),
           [(1, 4, 5, 6)]),
    Module("conv_transpose2d_grouped_dilated",
           torch.nn.ConvTranspose2d(6, 4, 4, stride=2, padding=1, groups=2, dilation=2),
           [(2, 6, 5, 5)]),
    Module("conv_transpose1d_strided",
           torch.nn.ConvTranspose1d(3, 4, 5, stride=3, padding=2, output_padding=2),
           [(1, 3, 9)]),
    Module("addmm", Addmm(), [(3, 5)]),
    Module("matmul_batches_broadcast", Call(torch.matmul), [(2, 1, 4, 5), (3, 5, 6)]),
    Module("matmul_vector_by_batch", Call(torch.matmul), [(7,), (2, 7, 4)]),
    Module("linear_over_sequence", torch.nn.Linear(20, 30), [(2, 5, 20)]),
    Module("linear_batch", torch.nn.Linear(64, 300), [(4, 64)]),
    Module("max_pool2d_dilated_ceil",
           torch.nn.MaxPool2d(3, stride=2, padding=1, dilation=2, ceil_mode=True),
           [(1, 3, 14, 15)]),
    Module("max_pool2d_indices", torch.nn.MaxPool2d(2, stride=2, return_indices=True),
           [(2, 3, 8, 9)]),
    # With ceil_mode the last window would start in the end padding, and is dropped; the exporter
    # declares the outputs with that window kept, which the runtime does not hold it to.
    Module("max_pool2d_ceil_drops_window_in_padding",
           torch.nn.MaxPool2d(2, stride=2, padding=1, ceil_mode=True), [(1, 2, 5, 7)]),
    Module("avg_pool2d_ceil_drops_window_in_padding",
           torch.nn.AvgPool2d(2, stride=2, padding=1, ceil_mode=True, count_include_pad=False),
           [(1, 2, 5, 7)]),
    Module("max_pool1d_ceil", torch.nn.MaxPool1d(4, stride=3, padding=2, ceil_mode=True),
           [(2, 3, 17)]),
    Module("max_pool3d", torch.nn.MaxPool3d((2, 3, 2), stride=(2, 1, 2), padding=(1, 1, 0)),
           [(1, 2, 6, 7, 8)]),
    Module("avg_pool2d_exclude_pad_ceil",
           torch.nn.AvgPool2d(3, stride=2, padding=1, count_include_pad=False, ceil_mode=True),
           [(1, 3, 10, 11)]),
    # The last window starts inside the input but runs past the end padding.
    Module("avg_pool2d_include_pad_ceil",
           torch.nn.AvgPool2d(3, stride=2, padding=1, count_include_pad=True, ceil_mode=True),
           [(1, 2, 8, 8)]),
    Module("avg_pool3d", torch.nn.AvgPool3d((2, 3, 2), stride=(2, 1, 2), padding=(1, 1, 0)),
           [(1, 2, 6, 7, 8)]),
    Module("adaptive_avg_pool_to_one", torch.nn.AdaptiveAvgPool2d(1), [(2, 8, 9, 11)]),
    Module("adaptive_max_pool_to_one", torch.nn.AdaptiveMaxPool2d(1), [(2, 8, 9, 11)]),
    interpolate("interpolate_nearest_double", (1, 2, 5, 6), scale_factor=2),
    interpolate("interpolate_nearest_to_size", (1, 2, 5, 6), size=(7, 13)),
    interpolate("interpolate_nearest_shrink", (1, 2, 9, 12), size=(4, 5)),
    interpolate("interpolate_bilinear_double", (1, 3, 5, 6), scale_factor=2, mode="bilinear"),
    interpolate("interpolate_bilinear_halve_odd", (1, 3, 7, 9), scale_factor=0.5,
                mode="bilinear"),
    interpolate("interpolate_bilinear_align_corners", (1, 3, 7, 9), size=(12, 4),
                mode="bilinear", align_corners=True),
    interpolate("interpolate_bicubic_double", (1, 2, 6, 7), scale_factor=2, mode="bicubic"),
    interpolate("interpolate_bicubic_align_corners", (1, 2, 9, 11), size=(5, 4), mode="bicubic",
                align_corners=True),
    interpolate("interpolate_linear", (2, 3, 10), size=23, mode="linear"),
    interpolate("interpolate_trilinear", (1, 2, 4, 5, 6), scale_factor=(2, 1.5, 0.5),
                mode="trilinear"),
    interpolate("interpolate_nearest_opset9", (1, 2, 5, 6), opset=9, scale_factor=3),
    interpolate("interpolate_nearest_opset10", (1, 2, 5, 6), opset=10, scale_factor=2),
    Module("lstm_two_layers_bidirectional",
           WithState(torch.nn.LSTM(5, 8, num_layers=2, bidirectional=True)),
           [(6, 3, 5), (4, 3, 8), (4, 3, 8)]),
    Module("lstm_batch_first", torch.nn.LSTM(6, 5, batch_first=True), [(3, 7, 6)]),
    Module("gru_two_layers_bidirectional",
           WithState(torch.nn.GRU(5, 7, num_layers=2, bidirectional=True)),
           [(6, 3, 5), (4, 3, 7)]),
    Module("gru_batch_first", torch.nn.GRU(4, 6, batch_first=True), [(2, 5, 4)]),
    # Gates x hidden a multiple of 256 floats, which the library's weights hold in rows longer by
    # more than a round-up.
    Module("gru_rows_longer_than_the_gates", WithState(torch.nn.GRU(8, 256, bidirectional=True)),
           [(3, 2, 8), (2, 2, 256)]),
    # Y unread, so that the states of every step go to scratch memory.
    Module("gru_final_state_only", FinalState(torch.nn.GRU(6, 10, bidirectional=True)),
           [(5, 2, 6)]),
    # Recurrent weights larger than a core's second-level cache, over a long sequence.
    Module("gru_256_units_64_steps", torch.nn.GRU(16, 256), [(64, 1, 16)]),
    Module("rnn_relu_two_layers_bidirectional",
           WithState(torch.nn.RNN(4, 6, num_layers=2, nonlinearity="relu", bidirectional=True)),
           [(5, 2, 4), (4, 2, 6)]),
    Module("rnn_tanh_batch_first", torch.nn.RNN(4, 6, batch_first=True), [(2, 5, 4)]),
]


# ---- Convolution and pooling by attributes that PyTorch does not write.

W_CONV = weights(4, 3, 4, 3)
W_SAME = weights(4, 3, 3, 4)
W_TRANSPOSED = weights(3, 2, 3, 4)
B_TRANSPOSED = weights(2)


def conv(name, reference, constants=None, inputs=None, **attributes):
    operands = ["x", "w"] + (["b"] if constants and "b" in constants else [])
    return Graph(name, [helper.make_node("Conv", operands, ["y"], **attributes)],
                 inputs or {"x": (1, 3, 10, 9)}, reference,
                 constants={"w": W_CONV} if constants is None else constants)


def transposed(name, extent, pads, **attributes):
    return Graph(name, [helper.make_node("ConvTranspose", ["x", "w", "b"], ["y"], **attributes)],
                 {"x": (1, 3, 5, 6)},
                 lambda x: ref.transposed_convolution(x, f64(W_TRANSPOSED), f64(B_TRANSPOSED),
                                                      attributes["strides"], pads, extent),
                 constants={"w": W_TRANSPOSED, "b": B_TRANSPOSED})


def max_pool_same_upper(x):
    pads = ref.same_pads(x.shape[2:], (4, 2), (2, 3), True)
    padded = F.pad(torch.from_numpy(x), [pads[1], pads[3], pads[0], pads[2]], value=-np.inf)
    return F.max_pool2d(padded, (4, 2), (2, 3)).numpy()


def max_pool_column_major(x):
    values, indices = F.max_pool2d(torch.from_numpy(x), 2, 2, return_indices=True)
    height, width = x.shape[2:]
    row, column = indices.numpy() // width, indices.numpy() % width
    planes = np.arange(x.shape[0] * x.shape[1]).reshape(x.shape[:2] + (1, 1))
    return values.numpy(), planes * height * width + column * height + row


def average_pool_asymmetric(x, include):
    padded = F.pad(torch.from_numpy(x), [2, 0, 0, 1])
    sums = F.avg_pool2d(padded, 3, 1, divisor_override=1)
    if include:
        return (sums / 9).numpy()
    counts = F.avg_pool2d(F.pad(torch.ones_like(torch.from_numpy(x)), [2, 0, 0, 1]), 3, 1,
                          divisor_override=1)
    return (sums / counts).numpy()


GEMM_A, GEMM_B, GEMM_C = weights(8, 9), weights(11, 8), weights(9, 1)
GEMM_C_INFINITE = np.full((9, 11), np.inf, np.float32)

WINDOWS = [
    # Both axes pad an odd total, whose extra row SAME_LOWER puts at the beginning.
    conv("conv_same_lower", lambda x: ref.convolution(x, f64(W_SAME), strides=[2, 2],
                                                      pads=ref.same_pads((10, 9), (3, 4),
                                                                         (2, 2), False)),
         constants={"w": W_SAME}, auto_pad="SAME_LOWER", strides=[2, 2]),
    conv("conv_valid", lambda x: ref.convolution(x, f64(W_CONV), strides=[3, 2]),
         auto_pad="VALID", strides=[3, 2], pads=[5, 5, 5, 5]),
    conv("conv_weights_at_run", lambda x, w: ref.convolution(x, w, pads=[1, 0, 2, 1]),
         constants={}, inputs={"x": (2, 3, 8, 7), "w": (5, 3, 3, 3)}, pads=[1, 0, 2, 1]),
    conv("conv_one_pixel_weights_at_run", lambda x, w: ref.convolution(x, w, group=2),
         constants={}, inputs={"x": (2, 6, 1, 1), "w": (10, 3, 1, 1)}, group=2),
    # An odd total padding from output_shape puts its extra row at the beginning.
    transposed("conv_transpose_output_shape", (10, 13), [1, 1], strides=[2, 2],
               output_shape=[10, 13]),
    # One more row and column than the kernels reach: the total is -1 and the extra row is added
    # at the end, the beginning keeping no pad.
    transposed("conv_transpose_output_shape_beyond_reach", (12, 15), [0, 0], strides=[2, 2],
               output_shape=[12, 15]),
    transposed("conv_transpose_same_upper", (10, 18), [0, 0], strides=[2, 3],
               auto_pad="SAME_UPPER"),
    Graph("gemm_transposed_column_bias",
          [helper.make_node("Gemm", ["a", "b", "c"], ["y"], transA=1, transB=1, alpha=0.5,
                            beta=2.0)],
          {"a": (8, 9)},
          lambda a: 0.5 * a.T @ f64(GEMM_B).T + 2 * f64(GEMM_C), constants={"b": GEMM_B,
                                                                            "c": GEMM_C}),
    Graph("gemm_beta_zero_ignores_c",
          [helper.make_node("Gemm", ["a", "b", "c"], ["y"], transB=1, beta=0.0)],
          {"a": (9, 8)}, lambda a: a @ f64(GEMM_B).T,
          constants={"b": GEMM_B, "c": GEMM_C_INFINITE}),
    Graph("max_pool_same_upper",
          [helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[4, 2], strides=[2, 3],
                            auto_pad="SAME_UPPER")],
          {"x": (1, 2, 7, 8)}, max_pool_same_upper),
    Graph("max_pool_indices_column_major",
          [helper.make_node("MaxPool", ["x"], ["y", "i"], kernel_shape=[2, 2], strides=[2, 2],
                            storage_order=1)],
          {"x": (2, 3, 6, 7)}, max_pool_column_major),
    Graph("average_pool_asymmetric_pads_include",
          [helper.make_node("AveragePool", ["x"], ["y"], kernel_shape=[3, 3], pads=[0, 2, 1, 0],
                            count_include_pad=1)],
          {"x": (1, 2, 7, 8)}, lambda x: average_pool_asymmetric(x, True)),
    # The exporter pads explicitly for count_include_pad; the attribute counts the pads but not
    # what a ceil_mode window reaches beyond them.
    Graph("average_pool_include_pad_ceil",
          [helper.make_node("AveragePool", ["x"], ["y"], kernel_shape=[3, 3], strides=[2, 2],
                            pads=[1, 1, 1, 1], ceil_mode=1, count_include_pad=1)],
          {"x": (1, 2, 8, 8)},
          lambda x: F.avg_pool2d(torch.from_numpy(x), 3, 2, 1, ceil_mode=True,
                                 count_include_pad=True).numpy()),
    Graph("average_pool_asymmetric_pads_exclude",
          [helper.make_node("AveragePool", ["x"], ["y"], kernel_shape=[3, 3],
                            pads=[0, 2, 1, 0])],
          {"x": (1, 2, 7, 8)}, lambda x: average_pool_asymmetric(x, False)),
]


# ---- Resampling by every mode and transformation.

X_RESIZE = (1, 2, 6, 7)
ROI = np.array([0, 0, 0.2, -0.1, 1, 1, 0.9, 1.2], np.float32)
EMPTY = np.zeros(0, np.float32)


def resize_by_scales(name, scales, opset=13, **attributes):
    scales = np.array(scales, np.float32)
    shape = [int(np.floor(np.float32(n) * s)) for n, s in zip(X_RESIZE, scales)]
    options = {"mode": attributes.get("mode", "nearest"),
               "transform": attributes.get("coordinate_transformation_mode", "half_pixel"),
               "rounding": attributes.get("nearest_mode", "round_prefer_floor"),
               "a": attributes.get("cubic_coeff_a", -0.75),
               "exclude_outside": attributes.get("exclude_outside", 0)}
    return Graph(name, [helper.make_node("Resize", ["x", "", "scales"], ["y"], **attributes)],
                 {"x": X_RESIZE}, lambda x: ref.resize(x, shape, f64(scales), **options),
                 constants={"scales": scales}, opset=opset)


def crop_and_resize(name, mode, sizes):
    scales = [o / i for o, i in zip(sizes, X_RESIZE)]
    return Graph(name,
                 [helper.make_node("Resize", ["x", "roi", "", "sizes"], ["y"], mode=mode,
                                   coordinate_transformation_mode="tf_crop_and_resize",
                                   extrapolation_value=-7.0)],
                 {"x": X_RESIZE},
                 lambda x: ref.resize(x, sizes, scales, mode, "tf_crop_and_resize",
                                      roi=f64(ROI), extrapolation=-7.0),
                 constants={"roi": ROI, "sizes": np.array(sizes, np.int64)}, opset=13)


def early(op, opset, mode, scales, suffix=""):
    shape = [int(np.floor(n * s)) for n, s in zip(X_RESIZE, scales)]
    return Graph(f"{op.lower()}_opset{opset}_{mode}{suffix}",
                 [helper.make_node(op, ["x", "scales"], ["y"], mode=mode)], {"x": X_RESIZE},
                 lambda x: ref.resize(x, shape, scales, mode, "asymmetric", "floor"),
                 constants={"scales": np.array(scales, np.float32)}, opset=opset)


RESAMPLING = [
    resize_by_scales("resize_cubic_exclude_outside", [1, 1, 1.7, 0.6], mode="cubic",
                     exclude_outside=1, cubic_coeff_a=-0.5),
    resize_by_scales("resize_cubic_asymmetric", [1, 1, 2, 1.5], mode="cubic",
                     coordinate_transformation_mode="asymmetric"),
    resize_by_scales("resize_nearest_round_prefer_floor", [1, 1, 2, 0.5]),
    resize_by_scales("resize_nearest_round_prefer_ceil", [1, 1, 2, 0.5],
                     nearest_mode="round_prefer_ceil"),
    resize_by_scales("resize_nearest_ceil_tf_half_pixel", [1, 1, 1.5, 0.7], nearest_mode="ceil",
                     coordinate_transformation_mode="tf_half_pixel_for_nn"),
    resize_by_scales("resize_linear_asymmetric", [1, 1, 2.5, 0.5], mode="linear",
                     coordinate_transformation_mode="asymmetric"),
    resize_by_scales("resize_linear_channels", [1, 2, 1, 1], mode="linear"),
    resize_by_scales("resize_linear_pytorch_half_pixel_to_one", [1, 1, 0.2, 1], mode="linear",
                     coordinate_transformation_mode="pytorch_half_pixel"),
    crop_and_resize("resize_crop_nearest", "nearest", [1, 2, 5, 9]),
    crop_and_resize("resize_crop_linear", "linear", [1, 2, 5, 9]),
    crop_and_resize("resize_crop_cubic", "cubic", [1, 2, 4, 11]),
    early("Resize", 10, "linear", [1, 1, 2.5, 1.5]),
    # Whole factors, which the sizes give exactly: the coordinates stay asymmetric at this opset.
    early("Resize", 10, "linear", [1, 1, 2, 2], "_doubled"),
    early("Resize", 10, "linear", [1, 1, 3, 2], "_whole_factors"),
    early("Upsample", 9, "linear", [1, 1, 2.5, 1.5]),
    early("Upsample", 9, "nearest", [1, 1, 1.5, 2]),
]


# ---- Recurrent layers by attributes that PyTorch does not write. Layout 0 unless named.

DEFAULTS = {"LSTM": ["Sigmoid", "Tanh", "Tanh"], "GRU": ["Sigmoid", "Tanh"], "RNN": ["Tanh"]}
PARAMETERS = {"Affine": (1, 0), "LeakyRelu": (0.01, 0), "ThresholdedRelu": (1, 0),
              "ScaledTanh": (1, 1), "HardSigmoid": (0.2, 0.5), "Elu": (1, 0)}


def layer(name, cell, steps=5, batch=3, size=4, hidden=6, direction="forward", lengths=None,
          lengths_type=np.int32, peepholes=False, layout=0, alpha=None, beta=None, **attributes):
    directions = 2 if direction == "bidirectional" else 1
    gates = {"LSTM": 4, "GRU": 3, "RNN": 1}[cell]
    w, r = weights(directions, gates * hidden, size), weights(directions, gates * hidden, hidden)
    b, p = weights(directions, 2 * gates * hidden), weights(directions, 3 * hidden)
    names = attributes.get("activations", DEFAULTS[cell] * directions)
    per = len(DEFAULTS[cell])
    functions = [[(names[d * per + k],
                   alpha[d * per + k] if alpha else PARAMETERS.get(names[d * per + k], (0, 0))[0],
                   beta[d * per + k] if beta else PARAMETERS.get(names[d * per + k], (0, 0))[1])
                  for k in range(per)] for d in range(directions)]
    lstm = cell == "LSTM"
    operands = ["x", "w", "r", "b", "lengths" if lengths else "", "h0"]
    operands += ["c0", "p" if peepholes else ""] if lstm else []
    outputs = ["y", "y_h", "y_c"] if lstm else ["y", "y_h"]
    constants = {"w": w, "r": r, "b": b}
    if lengths:
        constants["lengths"] = np.array(lengths, lengths_type)
    if peepholes:
        constants["p"] = p
    if alpha:
        attributes["activation_alpha"] = alpha
    if beta:
        attributes["activation_beta"] = beta
    to_layout = (lambda a: a.swapaxes(0, 1)) if layout else (lambda a: a)
    inputs = {"x": (steps, batch, size), "h0": (directions, batch, hidden)}
    if lstm:
        inputs["c0"] = (directions, batch, hidden)
    inputs = {key: to_layout(np.zeros(shape)).shape for key, shape in inputs.items()}

    def reference(x, h0, c0=None):
        results = ref.recurrent(
            cell, to_layout(x), f64(w), f64(r), f64(b), lengths, to_layout(h0),
            None if c0 is None else to_layout(c0), f64(p) if peepholes else None, direction,
            functions, attributes.get("clip"), attributes.get("input_forget", 0),
            attributes.get("linear_before_reset", 0))
        y = results[0].transpose(2, 0, 1, 3) if layout else results[0]
        return (y,) + tuple(to_layout(state) for state in results[1:len(outputs)])

    if layout:
        attributes["layout"] = 1
    node = helper.make_node(cell, operands, outputs, hidden_size=hidden, direction=direction,
                            **attributes)
    return Graph(name, [node], inputs, reference, constants=constants, opset=14)


RECURRENT = [
    # Two directions of a block of eight units and a partial one, from given states, with the
    # final cell read.
    layer("lstm_partial_block_bidirectional_states", "LSTM", steps=4, batch=2, hidden=13,
          direction="bidirectional"),
    layer("lstm_peepholes_input_forget_clip", "LSTM", peepholes=True, input_forget=1, clip=0.8),
    layer("lstm_reverse_peepholes", "LSTM", direction="reverse", peepholes=True),
    layer("lstm_sequence_lens_bidirectional", "LSTM", direction="bidirectional",
          lengths=[5, 2, 1], peepholes=True),
    # INT64 lengths, which some exporters write in place of INT32.
    layer("lstm_layout_batch_first_lens", "LSTM", layout=1, direction="bidirectional",
          lengths=[3, 5, 1], lengths_type=np.int64),
    layer("lstm_activations_bidirectional", "LSTM", direction="bidirectional",
          activations=["HardSigmoid", "LeakyRelu", "Softsign", "Sigmoid", "ScaledTanh", "Elu"],
          alpha=[0.3, 0.2, 0, 0, 0.9, 1.5], beta=[0.4, 0, 0, 0, 1.1, 0]),
    layer("gru_reset_before_product_reverse", "GRU", direction="reverse",
          linear_before_reset=0),
    layer("gru_reset_before_product_lens", "GRU", direction="bidirectional", lengths=[1, 5, 3],
          linear_before_reset=0),
    # A whole block of eight units and a partial one, walked backwards from the last step.
    layer("gru_reset_after_product_reverse", "GRU", direction="reverse", steps=7, batch=2,
          hidden=13, linear_before_reset=1),
    layer("gru_activations_clip", "GRU", activations=["Affine", "ThresholdedRelu"],
          alpha=[0.7, 0.1], beta=[0.2, 0.0], clip=0.5, linear_before_reset=1),
    layer("rnn_activations_bidirectional", "RNN", direction="bidirectional",
          activations=["Relu", "Softplus"]),
    layer("rnn_sequence_lens_reverse", "RNN", direction="reverse", lengths=[2, 4, 5]),
]


# ---- What is refused, by name.

X_SMALL = {"x": (1, 2, 4, 4)}

REFUSED = [
    Refused(Graph("resize_scales_at_run",
                  [helper.make_node("Resize", ["x", "", "scales"], ["y"], name="resample")],
                  {"x": (1, 1, 4, 4), "scales": np.array([1, 1, 2, 2], np.float32)},
                  lambda x, s: np.zeros((1, 1, 8, 8)), opset=13),
            "Resize", "not known"),
    Refused(Graph("lstm_unknown_activation",
                  [helper.make_node("LSTM", ["x", "w", "r"], ["y"], hidden_size=3,
                                    activations=["Sigmoid", "Gelu", "Tanh"])],
                  {"x": (2, 1, 4)}, lambda x: np.zeros((2, 1, 1, 3)),
                  constants={"w": weights(1, 12, 4), "r": weights(1, 12, 3)}),
            "LSTM", "Gelu"),
    Refused(Graph("lstm_hidden_size_beyond_the_weights",
                  [helper.make_node("LSTM", ["x", "w", "r"], ["y"], hidden_size=2**62)],
                  {"x": (2, 1, 4)}, lambda x: np.zeros((2, 1, 1, 3)),
                  constants={"w": weights(1, 12, 4), "r": weights(1, 12, 3)}),
            "LSTM", "hidden_size"),
    # Outputs far beyond the bound on a tensor, by scales and by sizes.
    *[Refused(Graph(f"resize_{name}",
                    [helper.make_node("Resize", ["x", "", *operands], ["y"], name="resample")],
                    {"x": (1, 1, 1, 2)}, lambda x: np.zeros((1, 1, 1, 2)), constants=constants,
                    opset=13),
              "Resize", "too large")
      for name, operands, constants in [
          ("scales_beyond_the_bound", ["scales"],
           {"scales": np.array([1, 1, 1, 5e10], np.float32)}),
          ("sizes_beyond_the_bound", ["", "sizes"],
           {"sizes": np.array([1, 1, 2**20, 2**40], np.int64)})]],
    Refused(Graph("max_pool_pads_as_wide_as_window",
                  [helper.make_node("MaxPool", ["x"], ["y"], kernel_shape=[2, 2],
                                    pads=[2, 2, 2, 2])],
                  X_SMALL, lambda x: np.zeros((1, 2, 7, 7))),
            "MaxPool", "pads"),
    Refused(Graph("conv_kernel_wider_than_input",
                  [helper.make_node("Conv", ["x", "w"], ["y"])], X_SMALL,
                  lambda x: np.zeros((1, 1, 1, 1)), constants={"w": weights(1, 2, 5, 5)}),
            "Conv", "wider"),
    # The sum of every element is a scalar, which has no batch or channel axis to read.
    *[Refused(Graph(f"{op.lower()}_of_a_scalar",
                    [helper.make_node("ReduceSum", ["x"], ["s"], keepdims=0),
                     helper.make_node(op, ["s", "w"], ["y"])], {"x": (4,)},
                    lambda x: np.zeros(1), constants={"w": np.float32(1)}, opset=13),
              op, "rank")
      for op in ["Conv", "ConvTranspose"]],
    *[Refused(Graph(f"{op.lower()}_of_a_scalar",
                    [helper.make_node("ReduceSum", ["x"], ["s"], keepdims=0),
                     helper.make_node(op, ["s"] + ["w"] * parameters, ["y"])], {"x": (4,)},
                    lambda x: np.zeros(1), constants={"w": np.float32(1)}, opset=13),
              op, "channel")
      for op, parameters in [("BatchNormalization", 4), ("InstanceNormalization", 2)]],
]

CASES = MODULES + WINDOWS + RESAMPLING + RECURRENT + REFUSED
