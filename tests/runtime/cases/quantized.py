"""Cases of quantization, dequantization and the products of quantized integers.

Every reference rounds as the runtime must: in float32 where the node computes in floats, to
nearest with ties to even (np.rint), and saturated to the output type's range.
"""

import numpy as np
from onnx import TensorProto, helper

import heavy_references as ref
from case_library import Graph, Refused

node = helper.make_node
DRAW = np.random.default_rng(19)

RANGES = {np.uint8: (0, 255), np.int8: (-128, 127), np.int16: (-32768, 32767),
          np.uint16: (0, 65535)}

# Scales of powers of two divide exactly, so x / scale lands on the ties that it names.
TIES = np.array([0.25, 0.75, 1.25, -0.25, -0.75, -1.25, 1.0, 63.75], np.float32)
# Past either end of both 8-bit types, for saturation, and values just inside.
EXTREMES = np.array([1000.0, -1000.0, 126.6, -127.6, 254.4, -0.4, 0.5, 3e9], np.float32)


def f32(value):
    return np.asarray(value, np.float32)


def along(parameter, rank, axis):
    """A per-axis parameter shaped to broadcast against an input of `rank` along `axis`."""
    shape = [1] * rank
    shape[axis] = -1
    return np.asarray(parameter).reshape(shape)


def quantize(x, scale, zero_point, kind):
    lo, hi = RANGES[kind]
    q = np.rint(f32(x) / f32(scale)).astype(np.float64) + np.asarray(zero_point, np.float64)
    return np.clip(q, lo, hi).astype(kind)


def dequantize(q, scale, zero_point):
    centred = (np.asarray(q, np.int32) - np.asarray(zero_point, np.int32)).astype(np.float32)
    return centred * f32(scale)


def quantize_case(name, x, scale, zero_point=None, axis=None, opset=13, refused=False,
                  **attributes):
    """QuantizeLinear of the input x, with the output's reference; axis None is per tensor.

    A case to be refused takes the input's shape for a reference.
    """
    scale = f32(scale)
    constants = {"scale": scale}
    inputs = ["x", "scale"]
    kind = np.uint8 if zero_point is None else zero_point.dtype.type
    if zero_point is not None:
        constants["zero"] = zero_point
        inputs.append("zero")
    rank = np.ndim(x) if isinstance(x, np.ndarray) else len(x)
    shaped = (lambda p: p) if axis is None else (lambda p: along(p, rank, axis))
    zero = 0 if zero_point is None else shaped(zero_point)
    if axis is not None:
        attributes["axis"] = axis
    return Graph(name, [node("QuantizeLinear", inputs, ["y"], **attributes)], {"x": x},
                 (lambda v: v) if refused else lambda v: quantize(v, shaped(scale), zero, kind),
                 constants=constants,
                 opset=opset)


def round_trip(name, x, scale, zero_point, axis, opset=13):
    """QuantizeLinear then DequantizeLinear, both at run, with both results compared."""
    rank = len(x)
    s, z = along(f32(scale), rank, axis), along(zero_point, rank, axis)
    kind = zero_point.dtype.type

    def reference(v):
        q = quantize(v, s, z, kind)
        return q, dequantize(q, s, z)

    return Graph(name,
                 [node("QuantizeLinear", ["x", "scale", "zero"], ["q"], axis=axis),
                  node("DequantizeLinear", ["q", "scale", "zero"], ["y"], axis=axis)],
                 {"x": x}, reference, constants={"scale": f32(scale), "zero": zero_point},
                 opset=opset, outputs=["q", "y"])


def dynamic_reference(x):
    """The scale from the range widened to hold 0, and the zero point that maps 0."""
    x = f32(x)
    low, high = np.minimum(np.float32(0), x.min()), np.maximum(np.float32(0), x.max())
    scale = np.float32((high - low) / np.float32(255))
    zero = np.uint8(np.clip(np.rint((np.float32(0) - low) / scale), 0, 255))
    return quantize(x, scale, zero, np.uint8), np.array([scale]), np.array([zero])


def dynamic_case(name, x):
    # The scalar outputs are read as arrays of one value, which the description allows.
    return Graph(name, [node("DynamicQuantizeLinear", ["x"], ["y", "scale", "zero"])], {"x": x},
                 dynamic_reference, opset=11)


BZ19 = DRAW.integers(0, 256, 19).astype(np.uint8)
BIAS = np.array([-2 ** 31, 123456, 2 ** 31 - 1], np.int32)
Q34 = np.array([[-128, -1, 0, 127], [5, 6, 7, 8], [-9, 10, -11, 12]], np.int8)
def integers(kind, *shape, low=None, high=None):
    lo, hi = RANGES[kind]
    return DRAW.integers(lo if low is None else low, (hi if high is None else high) + 1,
                         shape).astype(kind)


def requantize(sums, multiplier, zero_point, kind):
    """Sums brought to the output's scale: the product in float64 of the float32 multiplier."""
    lo, hi = RANGES[kind]
    scaled = np.asarray(sums, np.float64) * np.asarray(multiplier, np.float32).astype(np.float64)
    return np.rint(np.clip(scaled + np.float64(zero_point), lo, hi)).astype(kind)


def convolution_sums(q, x_zero, w, w_zero, **attributes):
    """The exact integer sums of a convolution of centred operands, through float64."""
    per_filter = np.reshape(np.asarray(w_zero, np.float64), (-1,) + (1,) * (w.ndim - 1))
    sums = ref.convolution(np.asarray(q, np.float64) - np.float64(x_zero),
                           np.asarray(w, np.float64) - per_filter, **attributes)
    return np.rint(sums).astype(np.int64)


def qlinear_conv(name, x, x_scale, x_zero, w, w_scale, w_zero, y_scale, y_zero, bias=None,
                 opset=10, **attributes):
    """QLinearConv of the input quantized at run, so that the convolution runs at run too."""
    constants = {"xs": f32(x_scale), "xz": x_zero, "w": w, "ws": f32(w_scale), "wz": w_zero,
                 "ys": f32(y_scale), "yz": y_zero}
    operands = ["q", "xs", "xz", "w", "ws", "wz", "ys", "yz"]
    if bias is not None:
        constants["b"] = bias
        operands.append("b")
    shape = (1, -1) + (1,) * (w.ndim - 2)

    def reference(v):
        q = quantize(v, x_scale, x_zero, x_zero.dtype.type)
        pads = attributes.get("pads")
        if "auto_pad" in attributes:
            pads = ref.same_pads(q.shape[2:], w.shape[2:], attributes["strides"],
                                 attributes["auto_pad"] == "SAME_UPPER")
        sums = convolution_sums(q, x_zero, w, w_zero, strides=attributes.get("strides"),
                                pads=pads, dilations=attributes.get("dilations"),
                                group=attributes.get("group", 1))
        if bias is not None:
            sums = sums + bias.reshape(shape)
        multiplier = f32(x_scale) * f32(w_scale) / f32(y_scale)
        return requantize(sums, np.reshape(multiplier, shape), y_zero, y_zero.dtype.type)

    return Graph(name, [node("QuantizeLinear", ["x", "xs", "xz"], ["q"]),
                        node("QLinearConv", operands, ["y"], **attributes)],
                 {"x": x}, reference, constants=constants, opset=opset)


def conv_integer(name, x, x_zero, w, w_zero=None, **attributes):
    """ConvInteger of the input quantized at run with a scale of 1/8, and its int32 sums."""
    constants = {"xs": f32(0.125), "xz": x_zero, "w": w}
    operands = ["q", "w", "xz"]
    if w_zero is not None:
        constants["wz"] = w_zero
        operands.append("wz")

    def reference(v):
        q = quantize(v, 0.125, x_zero, x_zero.dtype.type)
        return convolution_sums(q, x_zero, w, 0 if w_zero is None else w_zero,
                                strides=attributes.get("strides"), pads=attributes.get("pads"),
                                dilations=attributes.get("dilations"),
                                group=attributes.get("group", 1)).astype(np.int32)

    return Graph(name, [node("QuantizeLinear", ["x", "xs", "xz"], ["q"]),
                        node("ConvInteger", operands, ["y"], **attributes)],
                 {"x": x}, reference, constants=constants, opset=10)


def per_row(parameter):
    """A left operand's parameter as numpy broadcasts it: a vector holds one value a row."""
    parameter = np.asarray(parameter)
    return parameter.reshape(-1, 1) if parameter.ndim == 1 else parameter


def product_sums(a, a_zero, b, b_zero):
    centred_a = np.asarray(a, np.int64) - per_row(a_zero).astype(np.int64)
    return np.matmul(centred_a, np.asarray(b, np.int64) - np.asarray(b_zero, np.int64))


def quantized_input(kind):
    """QuantizeLinear of x at a scale of 1/16, so that the product after it runs at run."""
    return node("QuantizeLinear", ["x", "qs", "qz"], ["a"]), {"qs": f32(0.0625),
                                                              "qz": np.zeros((), kind)}


def qlinear_matmul(name, x, a_scale, a_zero, b, b_scale, b_zero, y_scale, y_zero, opset=10):
    kind = a_zero.dtype.type
    first, constants = quantized_input(kind)
    constants.update({"as": f32(a_scale), "az": a_zero, "b": b, "bs": f32(b_scale),
                      "bz": b_zero, "ys": f32(y_scale), "yz": y_zero})

    def reference(v):
        a = quantize(v, 0.0625, 0, kind)
        multiplier = per_row(f32(a_scale)) * f32(b_scale) / f32(y_scale)
        return requantize(product_sums(a, a_zero, b, b_zero), multiplier, y_zero,
                          y_zero.dtype.type)

    return Graph(name, [first, node("QLinearMatMul", ["a", "as", "az", "b", "bs", "bz", "ys",
                                                      "yz"], ["y"])],
                 {"x": x}, reference, constants=constants, opset=opset)


def matmul_integer(name, x, b, a_zero=None, b_zero=None, kind=np.uint8):
    first, constants = quantized_input(kind)
    constants["b"] = b
    operands = ["a", "b"]
    for key, zero in (("az", a_zero), ("bz", b_zero)):
        if zero is not None:
            constants[key] = zero
        operands.append(key if zero is not None else "")
    while not operands[-1]:
        operands.pop()

    def reference(v):
        a = quantize(v, 0.0625, 0, kind)
        return product_sums(a, 0 if a_zero is None else a_zero, b,
                            0 if b_zero is None else b_zero).astype(np.int32)

    return Graph(name, [first, node("MatMulInteger", operands, ["y"])], {"x": x}, reference,
                 constants=constants, opset=10)


PER_AXIS_INT8 = np.array([-3, 0, 7], np.int8)
PER_AXIS_UINT8 = np.array([0, 128, 255, 17], np.uint8)

MANY = np.concatenate([TIES, EXTREMES * 0.25, f32([np.nan, np.inf, -np.inf]),
                       DRAW.uniform(-80, 80, 42).astype(np.float32), TIES, EXTREMES * 0.25,
                       f32([np.nan])]).astype(np.float32)



def many_values_case(name, zero_point):
    """QuantizeLinear of MANY by 1/2, NaN taken to the zero point as the runtime takes it."""
    kind = zero_point.dtype.type

    def reference(v):
        nan = np.isnan(v)
        return np.where(nan, zero_point, quantize(np.where(nan, 0, v), 0.5, zero_point, kind))

    return Graph(name, [node("QuantizeLinear", ["x", "scale", "zero"], ["y"])], {"x": MANY},
                 reference, constants={"scale": f32(0.5), "zero": zero_point}, opset=13)


def round_trip_per_tensor(name, zero_point):
    """QuantizeLinear of MANY by 1/2 and back, with a zero point far from the middle."""
    kind = zero_point.dtype.type

    def reference(v):
        nan = np.isnan(v)
        q = np.where(nan, zero_point, quantize(np.where(nan, 0, v), 0.5, zero_point, kind))
        return q, dequantize(q, 0.5, zero_point)

    return Graph(name,
                 [node("QuantizeLinear", ["x", "scale", "zero"], ["q"]),
                  node("DequantizeLinear", ["q", "scale", "zero"], ["y"])],
                 {"x": MANY}, reference, constants={"scale": f32(0.5), "zero": zero_point},
                 opset=13, outputs=["q", "y"])


QUANTIZE = [
    quantize_case("quantize_ties_to_even_uint8", TIES, 0.5, np.array(128, np.uint8), opset=10),
    quantize_case("quantize_ties_to_even_int8", TIES, 0.5, np.array(-3, np.int8)),
    quantize_case("quantize_saturates_uint8", EXTREMES, 1.0, np.array(1, np.uint8)),
    quantize_case("quantize_saturates_int8", EXTREMES, 1.0, np.array(-1, np.int8)),
    # Past whole vectors of the quantizing loop (77 values): ties, saturation both ways, NaN and
    # infinities, each in the vectors and in the values after them.
    many_values_case("quantize_many_ties_and_extremes_uint8", np.uint8(100)),
    many_values_case("quantize_many_ties_and_extremes_int8", np.int8(-7)),
    # Without a zero point the output is UINT8 about 0, so negatives saturate to 0.
    quantize_case("quantize_without_zero_point", EXTREMES, 2.0),
    quantize_case("quantize_per_channel_int8", (2, 3, 5), [0.02, 0.5, 0.125], PER_AXIS_INT8,
                  axis=1),
    quantize_case("quantize_per_last_axis_uint8", (3, 2, 4), [0.01, 0.03, 0.5, 0.002],
                  PER_AXIS_UINT8, axis=-1),
    round_trip("quantize_dequantize_per_axis", (4, 3, 2), [0.05, 0.25, 0.01], PER_AXIS_INT8,
               axis=1),
    # Per tensor past whole vectors of both loops (77 values), both types.
    round_trip_per_tensor("quantize_dequantize_many_uint8", np.uint8(200)),
    round_trip_per_tensor("quantize_dequantize_many_int8", np.int8(-100)),
    round_trip("quantize_dequantize_first_axis", (4, 6), [0.5, 0.05, 0.01, 0.25], PER_AXIS_UINT8,
               axis=0),
    # A constant input is dequantized once, at load.
    Graph("dequantize_constant_per_axis",
          [node("DequantizeLinear", ["q", "scale", "zero"], ["d"], axis=0),
           node("Add", ["d", "x"], ["y"])],
          {"x": (3, 4)},
          lambda x: dequantize(Q34, along(f32([0.5, 0.1, 2.0]), 2, 0),
                               along(np.array([127, -128, 0], np.int8), 2, 0)) + x,
          constants={"q": Q34, "scale": f32([0.5, 0.1, 2.0]),
                     "zero": np.array([127, -128, 0], np.int8)},
          opset=13),
    # Bytes meet the wider integers of the other operators through Cast, both ways.
    Graph("cast_from_and_to_bytes",
          [node("QuantizeLinear", ["x", "scale", "zero"], ["q"]),
           node("Cast", ["q"], ["wide"], to=TensorProto.INT32),
           node("Cast", ["x"], ["bytes"], to=TensorProto.UINT8),
           node("DequantizeLinear", ["bytes", "scale"], ["y"])],
          {"x": EXTREMES},
          lambda x: (quantize(x, 0.5, np.int8(-2), np.int8).astype(np.int32),
                     np.trunc(x).astype(np.int64).astype(np.uint8).astype(np.float32) *
                     np.float32(0.5)),
          constants={"scale": f32(0.5), "zero": np.array(-2, np.int8)}, opset=13),
    # A bias of int32, as graphs of quantize and dequantize pairs keep it, per output channel.
    Graph("dequantize_int32_bias",
          [node("DequantizeLinear", ["b", "scale"], ["d"], axis=0),
           node("Add", ["d", "x"], ["y"])],
          {"x": (3,)},
          lambda x: dequantize(BIAS, f32([1e-4, 2e-5, 3e-3]), 0) + x,
          constants={"b": BIAS, "scale": f32([1e-4, 2e-5, 3e-3])}, opset=13),
    dynamic_case("dynamic_quantize_mixed_signs",
                 np.array([0, 2, -3, -2.5, 1.34, 0.5, 0.01, -0.01], np.float32)),
    # Zero joins the range: the zero point sits at one end, 0 or 255.
    dynamic_case("dynamic_quantize_all_positive",
                 np.array([[1, 2.1, 1.3, 2.5], [3.34, 4.0, 1.5, 2.6]], np.float32)),
    dynamic_case("dynamic_quantize_all_negative",
                 np.array([-1.0, -2.1, -1.3, -2.5, -3.34, -4.0], np.float32)),
    dynamic_case("dynamic_quantize_drawn", (2, 3, 7)),
]


def weights_at_the_pair_limit(filters, channels, past=False):
    """Pointwise int8 weights whose pairs along the channels, (0, 1), (2, 3), ..., hold magnitudes
    that sum to 128, the most that 255 times their sum fits in int16; `past` leaves the last filter
    a pair of 129 alone. The last channel of an odd count pairs with nothing."""
    first = DRAW.integers(-128, 128, (filters, channels))
    w = first.copy()
    for k in range(1, channels, 2):
        sign = DRAW.choice([-1, 1], filters)
        w[:, k] = np.clip(sign * (128 - np.abs(first[:, k - 1])), -128, 127)
    if past:
        w[-1] = 0
        w[-1, :2] = [-128, -1]
    return w.astype(np.int8).reshape(filters, channels, 1, 1)


# Scales of powers of two make the multiplier 2^-k, so odd sums land on ties.
CONVOLUTIONS = [
    qlinear_conv("qlinear_conv_per_filter_pads_strides", (2, 3, 7, 8), 0.0625, np.uint8(128),
                 integers(np.int8, 5, 3, 3, 3, low=-20, high=20),
                 [0.25, 0.5, 0.125, 0.0625, 1.0], np.zeros(5, np.int8), 0.5, np.uint8(120),
                 bias=np.array([100, -3000, 7, 0, 65], np.int32), pads=[1, 0, 2, 1],
                 strides=[2, 1]),
    qlinear_conv("qlinear_conv_groups_dilations_int8", (1, 4, 9, 9), 0.05, np.int8(-5),
                 integers(np.int8, 6, 2, 3, 2), 0.01, np.int8(3), 0.3, np.int8(10), group=2,
                 dilations=[2, 3], pads=[2, 1, 0, 3]),
    qlinear_conv("qlinear_conv_depthwise_per_filter", (1, 6, 10, 11), 0.02, np.uint8(100),
                 integers(np.uint8, 6, 1, 3, 3), [0.01, 0.02, 0.03, 0.015, 0.005, 0.04],
                 np.array([128, 120, 0, 255, 10, 130], np.uint8), 0.1, np.uint8(128), group=6,
                 pads=[1, 1, 1, 1], strides=[2, 2]),
    # Multipliers of float 0.1 and its halves, whose products with sums of 5 lie a hair above a
    # half; exact halves; and sums far past the range.
    qlinear_conv("qlinear_conv_ties_and_near_ties", (1, 3, 12, 21), 0.1, np.uint8(128),
                 integers(np.int8, 5, 3, 1, 1, low=-4, high=4), [1.0, 0.5, 0.25, 5.0, 64.0],
                 np.int8(0), 1.0, np.uint8(100), bias=np.array([5, -5, 0, 1, 0], np.int32)),
    # Rows of outputs past a vector, more taps (35) than one pass takes, and a stride across of 3.
    qlinear_conv("qlinear_conv_depthwise_wide_many_taps", (1, 3, 8, 61), 0.03, np.uint8(90),
                 integers(np.int8, 3, 1, 5, 7), [0.02, 0.01, 0.03], np.int8(0), 0.4,
                 np.uint8(120), bias=np.array([-500, 0, 900], np.int32), group=3,
                 pads=[2, 3, 2, 4], strides=[1, 3], dilations=[1, 2]),
    # Past a block of depth (288), with filters (6) and columns (81) past whole tiles.
    qlinear_conv("qlinear_conv_beyond_the_tiles", (1, 32, 9, 9), 0.03, np.uint8(110),
                 integers(np.int8, 6, 32, 3, 3, low=-40, high=40), 0.004, np.int8(0), 0.25,
                 np.uint8(131), bias=integers(np.int8, 6).astype(np.int32), pads=[1, 1, 1, 1]),
    # Enough filters (64) that the columns (1100) are brought to scale in two blocks, the last
    # ending inside a strip.
    qlinear_conv("qlinear_conv_column_blocks", (1, 4, 25, 44), 0.05, np.uint8(128),
                 integers(np.int8, 64, 4, 1, 1), 0.01, np.int8(0), 0.2, np.uint8(128),
                 bias=integers(np.int8, 64).astype(np.int32)),
    # Unsigned inputs by weights at the most that a product of bytes summed in pairs takes, most
    # inputs saturated to 0 or 255: two images, two groups of 7 channels (an odd depth) and 8
    # filters (past a tile), with columns (65) past whole strips and a zero point whose share the
    # bias gives back.
    qlinear_conv("qlinear_conv_pointwise_weight_pairs_at_the_limit", (2, 14, 5, 13), 0.002,
                 np.uint8(3), weights_at_the_pair_limit(16, 7),
                 np.linspace(0.005, 0.02, 16), np.int8(0), 0.08, np.uint8(128),
                 bias=integers(np.int16, 16).astype(np.int32), group=2),
    # One pair past that limit, whose products of 255 and more than 128 would saturate: exact all
    # the same. Its bias and a multiplier of 1/2 bring that filter's sums into the output's range.
    qlinear_conv("qlinear_conv_pointwise_weight_pair_past_the_limit", (1, 6, 4, 9), 0.002,
                 np.uint8(0), weights_at_the_pair_limit(7, 6, past=True), 0.01, np.int8(0), 4e-5,
                 np.uint8(128), bias=np.array([0] * 6 + [32640], np.int32)),
    # One tap without padding reads each channel plane whole.
    qlinear_conv("qlinear_conv_pointwise_groups_int8", (2, 6, 5, 7), 0.04, np.int8(9),
                 integers(np.int8, 4, 3, 1, 1), [0.02, 0.01, 0.03, 0.05], np.int8(-4), 0.06,
                 np.int8(2), group=2),
    qlinear_conv("qlinear_conv_1d_same_upper", (2, 3, 13), 0.1, np.int8(0),
                 integers(np.int8, 4, 3, 4), 0.02, np.int8(0), 0.2, np.int8(-1),
                 auto_pad="SAME_UPPER", strides=[3]),
    qlinear_conv("qlinear_conv_3d", (1, 2, 4, 5, 6), 0.1, np.uint8(50),
                 integers(np.uint8, 3, 2, 2, 3, 2), 0.01, np.uint8(128), 0.4, np.uint8(90),
                 strides=[1, 2, 2], pads=[0, 1, 1, 1, 0, 1], opset=13),
    conv_integer("conv_integer_per_filter_zero_points", (2, 4, 6, 7), np.uint8(100),
                 integers(np.uint8, 6, 2, 3, 3),
                 np.array([0, 128, 255, 3, 77, 1], np.uint8), group=2, pads=[1, 2, 0, 1]),
    conv_integer("conv_integer_depthwise_dilated", (1, 4, 7, 9), np.uint8(60),
                 integers(np.uint8, 4, 1, 3, 2), np.array([3, 250, 128, 0], np.uint8), group=4,
                 dilations=[2, 3], pads=[2, 0, 1, 3]),
    conv_integer("conv_integer_depthwise_3d", (1, 2, 5, 6, 37), np.uint8(7),
                 integers(np.uint8, 2, 1, 3, 2, 3), np.array([250, 4], np.uint8), group=2,
                 strides=[2, 1, 2], pads=[1, 0, 1, 0, 1, 2]),
    # Weights computed at run are centred at each run rather than once at load.
    Graph("conv_integer_weights_at_run",
          [node("QuantizeLinear", ["x", "xs", "xz"], ["q"]),
           node("QuantizeLinear", ["v", "xs", "wz"], ["w"]),
           node("ConvInteger", ["q", "w", "xz", "wz"], ["y"], pads=[1, 0, 0, 1])],
          {"x": (1, 2, 5, 6), "v": (3, 2, 2, 3)},
          lambda x, v: convolution_sums(quantize(x, 0.125, np.uint8(90), np.uint8), 90,
                                        quantize(v, 0.125, np.uint8(7), np.uint8), 7,
                                        pads=[1, 0, 0, 1]).astype(np.int32),
          constants={"xs": f32(0.125), "xz": np.uint8(90), "wz": np.uint8(7)}, opset=10),
    # Likewise for QLinearConv, whose filters centred at run sit in the scratch beside each
    # filter's bias and multiplier.
    Graph("qlinear_conv_weights_at_run",
          [node("QuantizeLinear", ["x", "xs", "xz"], ["q"]),
           node("QuantizeLinear", ["v", "xs", "wz"], ["w"]),
           node("QLinearConv", ["q", "xs", "xz", "w", "ws", "wz", "ys", "yz", "b"], ["y"],
                pads=[1, 1, 1, 1])],
          {"x": (1, 3, 6, 7), "v": (5, 3, 3, 3)},
          lambda x, v: requantize(
              convolution_sums(quantize(x, 0.125, np.uint8(90), np.uint8), 90,
                               quantize(v, 0.125, np.uint8(7), np.uint8), 7,
                               pads=[1, 1, 1, 1]) + np.arange(-2, 3).reshape(1, -1, 1, 1) * 40,
              (f32(0.125) * f32([0.5, 0.25, 1.0, 0.125, 2.0]) / f32(4.0)).reshape(1, -1, 1, 1),
              np.uint8(128), np.uint8),
          constants={"xs": f32(0.125), "xz": np.uint8(90), "wz": np.uint8(7),
                     "ws": f32([0.5, 0.25, 1.0, 0.125, 2.0]), "ys": f32(4.0),
                     "yz": np.uint8(128), "b": (np.arange(-2, 3) * 40).astype(np.int32)},
          opset=10),
    conv_integer("conv_integer_int8_without_weight_zero_point", (1, 3, 8, 8), np.int8(-7),
                 integers(np.int8, 4, 3, 2, 2), strides=[2, 3], dilations=[2, 1]),
    # A depth of 900 unrolls a few output lines at a time: two blocks of lines (17 and 3), both
    # ending inside a strip, over padded lines and a stride across.
    qlinear_conv("qlinear_conv_line_blocks", (1, 100, 20, 66), 0.05, np.uint8(128),
                 integers(np.int8, 5, 100, 3, 3, low=-10, high=10), [0.002, 0.001, 0.004, 0.003,
                                                                    0.0005],
                 np.int8(0), 0.5, np.uint8(128), bias=np.array([3, -70, 0, 9, 800], np.int32),
                 pads=[1, 1, 1, 1], strides=[1, 2]),
    # Unrolled whole, this plane (244 x 244) at a depth of 900 would take more than 100 MiB; in
    # blocks of lines its sums go straight to their places in the output.
    # Over unsigned bytes a convolution runs channels last: depthwise a vector of channels at a
    # time (35: two vectors of 16 and some past them), its taps in the padding on every side
    # reading the zero point, with a zero point per filter, across two images, into signed bytes.
    # Multipliers of powers of two put many sums on ties.
    qlinear_conv("qlinear_conv_depthwise_channels_in_vectors", (2, 35, 9, 10), 0.0625,
                 np.uint8(77), integers(np.int8, 35, 1, 3, 3, low=-20, high=20),
                 2.0 ** -DRAW.integers(3, 7, 35), integers(np.int8, 35, low=-5, high=5), 0.5,
                 np.int8(-20), bias=integers(np.int16, 35).astype(np.int32), group=35,
                 pads=[1, 0, 1, 2], strides=[1, 2]),
    # The same near ties over whole strips of 16 filters, which are brought to bytes a tile of
    # pixels at a time before any lane is looked at again.
    qlinear_conv("qlinear_conv_near_ties_across_a_strip", (1, 4, 6, 7), 0.1, np.uint8(128),
                 integers(np.int8, 16, 4, 1, 1, low=-4, high=4), np.tile([1.0, 0.5, 0.25, 5.0], 4),
                 np.int8(0), 1.0, np.uint8(100), bias=np.tile([5, -5, 0, 1], 4).astype(np.int32)),
    # Dilated taps across are unrolled one by one, undilated lines of taps in one copy each.
    qlinear_conv("qlinear_conv_dilated_channels_last", (1, 5, 8, 9), 0.04, np.uint8(30),
                 integers(np.int8, 7, 5, 3, 3, low=-40, high=40), 0.01, np.int8(0), 0.2,
                 np.uint8(100), dilations=[1, 2], pads=[1, 2, 2, 1]),
    # Near ties again, depthwise over a whole vector of channels.
    qlinear_conv("qlinear_conv_depthwise_near_ties", (1, 16, 5, 6), 0.1, np.uint8(128),
                 integers(np.int8, 16, 1, 3, 3, low=-2, high=2), np.tile([1.0, 0.5, 0.25, 5.0], 4),
                 np.int8(0), 1.0, np.uint8(100), bias=np.tile([5, -5, 0, 1], 4).astype(np.int32),
                 group=16, pads=[1, 1, 1, 1]),
    # One tap at unit stride reads the input as it lies: the depth (20) five quads, the filters
    # (37) two strips and part of a third, the pixels of two images (126) past whole tiles.
    qlinear_conv("qlinear_conv_pointwise_channels_last", (2, 20, 7, 9), 0.03, np.uint8(90),
                 integers(np.int8, 37, 20, 1, 1, low=-63, high=63),
                 DRAW.uniform(0.002, 0.01, 37), np.zeros(37, np.int8), 0.04, np.uint8(10),
                 bias=integers(np.int16, 37).astype(np.int32)),
    conv_integer("conv_integer_plane_past_one_unrolling", (1, 4, 244, 244), np.uint8(120),
                 integers(np.uint8, 2, 4, 15, 15), np.array([128, 3], np.uint8),
                 pads=[7, 7, 7, 7]),
]


def residual_chain_reference(x):
    """A pointwise convolution, a depthwise one after it, and their sum in floats requantized."""
    q = quantize(x, 0.05, np.uint8(100), np.uint8)
    first = requantize(convolution_sums(q, 100, CHAIN_POINTWISE, 0) + CHAIN_BIAS.reshape(1, -1, 1, 1),
                       f32(0.05) * f32(0.01) / f32(0.04), np.uint8(60), np.uint8)
    second = requantize(convolution_sums(first, 60, CHAIN_DEPTHWISE, 0, pads=[1, 1, 1, 1],
                                         group=32),
                        f32(0.04) * f32(0.02) / f32(0.03), np.uint8(120), np.uint8)
    total = dequantize(second, 0.03, np.uint8(120)) + dequantize(first, 0.04, np.uint8(60))
    return quantize(total, 0.06, np.uint8(70), np.uint8)


CHAIN_POINTWISE = integers(np.int8, 32, 16, 1, 1, low=-63, high=63)
CHAIN_DEPTHWISE = integers(np.int8, 32, 1, 3, 3)
CHAIN_BIAS = integers(np.int16, 32).astype(np.int32)

# Convolutions that keep channels last from one to the next, and a sum between them through
# floats, whose nodes take the layout that the convolutions give them.
CONVOLUTIONS.append(Graph(
    "qlinear_conv_chain_with_a_residual_sum",
    [node("QuantizeLinear", ["x", "xs", "xz"], ["q"]),
     node("QLinearConv", ["q", "xs", "xz", "w1", "ws1", "wz", "s1", "z1", "b1"], ["a"]),
     node("QLinearConv", ["a", "s1", "z1", "w2", "ws2", "wz", "s2", "z2"], ["b"], group=32,
          pads=[1, 1, 1, 1]),
     node("DequantizeLinear", ["a", "s1", "z1"], ["af"]),
     node("DequantizeLinear", ["b", "s2", "z2"], ["bf"]),
     node("Add", ["bf", "af"], ["sum"]),
     node("QuantizeLinear", ["sum", "s3", "z3"], ["y"])],
    {"x": (1, 16, 6, 7)}, residual_chain_reference,
    constants={"xs": f32(0.05), "xz": np.uint8(100), "w1": CHAIN_POINTWISE, "ws1": f32(0.01),
               "wz": np.int8(0), "s1": f32(0.04), "z1": np.uint8(60), "b1": CHAIN_BIAS,
               "w2": CHAIN_DEPTHWISE, "ws2": f32(0.02), "s2": f32(0.03), "z2": np.uint8(120),
               "s3": f32(0.06), "z3": np.uint8(70)},
    opset=13))

PRODUCTS = [
    qlinear_matmul("qlinear_matmul_per_tensor_ties", (3, 5), 0.5, np.uint8(3),
                   integers(np.uint8, 5, 4), 0.25, np.uint8(128), 0.5, np.uint8(100)),
    qlinear_matmul("qlinear_matmul_broadcast_batches_int8", (2, 1, 3, 6), 0.05, np.int8(-2),
                   integers(np.int8, 4, 6, 5), 0.01, np.int8(1), 0.02, np.int8(4)),
    qlinear_matmul("qlinear_matmul_per_row_and_column", (4, 6), [0.1, 0.2, 0.05, 0.4],
                   np.array([0, 10, 255, 128], np.uint8), integers(np.uint8, 6, 3),
                   [0.01, 0.02, 0.005], np.array([128, 0, 200], np.uint8), 0.5, np.uint8(128)),
    # Parameters with the batch axes of their operands: (2, 3, 1) by row, (1, 5) by column.
    qlinear_matmul("qlinear_matmul_batched_parameters", (2, 3, 4),
                   DRAW.uniform(0.01, 0.1, (2, 3, 1)), integers(np.int8, 2, 3, 1),
                   integers(np.int8, 4, 5), DRAW.uniform(0.01, 0.1, (1, 5)),
                   integers(np.int8, 1, 5), 0.3, np.int8(-100), opset=13),
    # Unsigned rows by constant columns, as a product of bytes: rows (7) past a tile, columns (37)
    # past whole strips, a depth of whole quads (40), and multipliers of powers of two for ties.
    qlinear_matmul("qlinear_matmul_bytes_by_columns", (7, 40), 0.5, np.uint8(3),
                   integers(np.int8, 40, 37, low=-60, high=60), 2.0 ** -DRAW.integers(6, 10, 37),
                   integers(np.int8, 37, low=-3, high=3), 1.0, np.uint8(120)),
    # Columns whose pairs along the depth sum to 128 in magnitude, then one of a pair of -128 and
    # -128, by rows of 255 there: the byte product is exact for the first, and the last, whose
    # products would saturate 16 bits, lands on 0 rather than 127 only if it is left to another.
    qlinear_matmul("qlinear_matmul_weight_pair_past_the_limit",
                   np.hstack([np.full((5, 2), 16.0, np.float32),
                              DRAW.uniform(0, 16, (5, 6)).astype(np.float32)]),
                   0.0625, np.uint8(0),
                   np.vstack([weights_at_the_pair_limit(8, 8).reshape(8, 8),
                              np.array([[-128, -128, 0, 0, 0, 0, 0, 0]], np.int8)]).T.copy(),
                   0.0625, np.int8(0), 1.0, np.uint8(255)),
    matmul_integer("matmul_integer_per_row_and_column", (3, 4, 6), integers(np.uint8, 6, 7),
                   integers(np.uint8, 3, 4, 1), integers(np.uint8, 7)),
    matmul_integer("matmul_integer_vector_on_the_left", (6,), integers(np.int8, 2, 6, 3),
                   kind=np.int8),
    # A right operand computed at run, centred at each run, with one zero point per column.
    Graph("matmul_integer_right_operand_at_run",
          [node("QuantizeLinear", ["x", "s", "z"], ["a"]),
           node("QuantizeLinear", ["v", "s", "z"], ["b"]),
           node("MatMulInteger", ["a", "b", "z", "bz"], ["y"])],
          {"x": (2, 3, 5), "v": (5, 19)},
          lambda x, v: product_sums(quantize(x, 0.0625, np.uint8(100), np.uint8), 100,
                                    quantize(v, 0.0625, np.uint8(100), np.uint8),
                                    BZ19).astype(np.int32),
          constants={"s": f32(0.0625), "z": np.uint8(100), "bz": BZ19}, opset=10),
    # Rows (37), columns (70) and depth (300) each past whole tiles and a block of depth.
    matmul_integer("matmul_integer_beyond_the_tiles", (37, 300), integers(np.uint8, 300, 70),
                   np.uint8(7), np.uint8(250)),
]

REFUSED = [
    Refused(quantize_case("quantize_per_axis_before_opset_13", (2, 3), [0.1, 0.2, 0.3],
                          np.array([0, 0, 0], np.uint8), opset=10, refused=True),
            "QuantizeLinear",
            "before opset 13"),
    Refused(quantize_case("quantize_scale_of_the_wrong_length", (2, 3), [0.1, 0.2],
                          np.array([0, 0], np.uint8), axis=1, refused=True),
            "QuantizeLinear",
            "as long as the axis"),
    Refused(Graph("qlinear_conv_weight_scale_of_the_wrong_length",
                  [node("QuantizeLinear", ["x", "s", "z"], ["q"]),
                   node("QLinearConv", ["q", "s", "z", "w", "ws", "z", "s", "z"], ["y"])],
                  {"x": (1, 2, 4, 4)}, lambda x: np.zeros((1, 3, 2, 2)),
                  constants={"s": f32(0.1), "z": np.uint8(0), "w": integers(np.uint8, 3, 2, 3, 3),
                             "ws": f32([0.1, 0.2])}), "QLinearConv", "one per filter"),
    Refused(Graph("qlinear_matmul_of_floats",
                  [node("QLinearMatMul", ["x", "s", "z", "b", "s", "z", "s", "z"], ["y"])],
                  {"x": (2, 3)}, lambda x: np.zeros((2, 2)),
                  constants={"s": f32(0.1), "z": np.uint8(0), "b": integers(np.uint8, 3, 2)}),
            "QLinearMatMul", "FLOAT"),
    # A zero point may vary along the rows of the left operand, never along the depth.
    Refused(Graph("matmul_integer_zero_point_along_the_depth",
                  [node("QuantizeLinear", ["x", "s", "z"], ["q"]),
                   node("MatMulInteger", ["q", "b", "az"], ["y"])],
                  {"x": (2, 3)}, lambda x: np.zeros((2, 2)),
                  constants={"s": f32(0.1), "z": np.uint8(0), "b": integers(np.uint8, 3, 2),
                             "az": np.zeros((1, 3), np.uint8)}),
            "MatMulInteger", "does not fit"),
    Refused(Graph("dequantize_a_float", [node("DequantizeLinear", ["x", "scale"], ["y"])],
                  {"x": (3,)}, lambda x: x, constants={"scale": f32(0.5)}, opset=13),
            "DequantizeLinear", "FLOAT"),
]



def blocks(parameter, axis, block, extent):
    """A parameter of blocks repeated to the extent of the input along the axis."""
    return np.repeat(np.asarray(parameter), block, axis=axis).take(range(extent), axis=axis)


def block_round_trip(name, x, axis, block, scale, zero_point):
    extent = x[axis]
    s = blocks(f32(scale), axis, block, extent)
    z = blocks(zero_point, axis, block, extent)

    def reference(v):
        q = quantize(v, s, z, zero_point.dtype.type)
        return q, dequantize(q, s, z)

    return Graph(name,
                 [node("QuantizeLinear", ["x", "scale", "zero"], ["q"], axis=axis,
                       block_size=block),
                  node("DequantizeLinear", ["q", "scale", "zero"], ["y"], axis=axis,
                       block_size=block)],
                 {"x": x}, reference, constants={"scale": f32(scale), "zero": zero_point},
                 opset=21, outputs=["q", "y"])


def output_type(name, code):
    return Graph(name, [node("QuantizeLinear", ["x", "scale"], ["y"], output_dtype=code)],
                 {"x": (4,)}, lambda x: x, constants={"scale": f32(0.5)}, opset=21)


# Blocks of scales and output_dtype arrive at opset 21.
OPSET_21 = [
    block_round_trip("quantize_blocks_along_the_last_axis", (2, 6), 1, 2,
                     DRAW.uniform(0.01, 0.2, (2, 3)), integers(np.int8, 2, 3)),
    # The last block of each row is short: 5 = 2 + 2 + 1.
    block_round_trip("quantize_blocks_uneven", (3, 5), -1, 2, DRAW.uniform(0.01, 0.2, (3, 3)),
                     integers(np.uint8, 3, 3)),
    block_round_trip("quantize_blocks_along_the_first_axis", (5, 2, 3), 0, 3,
                     DRAW.uniform(0.01, 0.2, (2, 2, 3)), integers(np.int8, 2, 2, 3)),
    Graph("quantize_to_int16", [node("QuantizeLinear", ["x", "scale"], ["y"], output_dtype=5)],
          {"x": np.array([1e6, -1e6, 2.5, -2.5, 3.5, 16383.75], np.float32)},
          lambda x: quantize(x, 0.5, 0, np.int16), constants={"scale": f32(0.5)}, opset=21),
    Refused(output_type("quantize_to_float8", 17), "QuantizeLinear", "float8"),
    Refused(output_type("quantize_to_int4", 22), "QuantizeLinear", "INT4"),
    Refused(Graph("quantize_blocks_that_do_not_cover_the_axis",
                  [node("QuantizeLinear", ["x", "scale"], ["y"], axis=1, block_size=2)],
                  {"x": (2, 6)}, lambda x: x, constants={"scale": f32(np.ones((2, 2)))},
                  opset=21), "QuantizeLinear", "blocks"),
]

CASES = QUANTIZE + CONVOLUTIONS + PRODUCTS + REFUSED + OPSET_21
