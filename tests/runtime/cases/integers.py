"""Cases of integers held at their own width: each result here differs where a step computes at
another width or reads a type of the wrong sign.

Graph inputs are floats of exact integer values; a Cast inside the graph gives them their type, so
every step below runs when the model runs. numpy's integer arrays wrap as the runtime does.
"""

import numpy as np
from onnx import TensorProto, helper

from case_library import Graph, Refused

INT8 = TensorProto.INT8
UINT8 = TensorProto.UINT8
INT16 = TensorProto.INT16
UINT16 = TensorProto.UINT16
INT32 = TensorProto.INT32

# Pairs whose sums and products leave the range of a byte.
SMALL_A = np.array([100, -100, 127, -128, 50, 3])
SMALL_B = np.array([100, -100, 1, -1, 3, -7])
BYTES_A = np.array([200, 255, 3, 0, 128, 17])
BYTES_B = np.array([100, 1, 7, 1, 128, 15])
# Squares past 2^31 and 2^32.
WORDS = np.array([65536, 65537, -65537, 46341, 3, -2])
# Dividends and divisors of both signs, and a zero divisor, whose result is defined as 0.
DIVIDENDS = np.array([7, -7, 7, -7, 9, 5, -6])
DIVISORS = np.array([3, 3, -3, -3, 0, -2, 4])
INT32_MIN = -2 ** 31


def node(op, inputs, outputs, **attributes):
    return helper.make_node(op, list(inputs), list(outputs), **attributes)


def cast(source, name, to):
    return node("Cast", [source], [name], to=to)


def divided(a, b, function):
    """function(a, b) where b is not zero, and zero where it is."""
    return np.where(b == 0, 0, function(a, np.where(b == 0, 1, b))).astype(a.dtype)


def max_pool(x, kernel, stride, pad):
    """2-D max pooling of (N, C, H, W), where padding never wins."""
    lowest = np.iinfo(x.dtype).min
    padded = np.pad(x, [(0, 0), (0, 0), (pad, pad), (pad, pad)], constant_values=lowest)
    rows = (padded.shape[2] - kernel) // stride + 1
    columns = (padded.shape[3] - kernel) // stride + 1
    out = np.empty(x.shape[:2] + (rows, columns), x.dtype)
    for r in range(rows):
        for c in range(columns):
            window = padded[:, :, r * stride:r * stride + kernel, c * stride:c * stride + kernel]
            out[:, :, r, c] = window.max((2, 3))
    return out


def narrow_arithmetic(a, b, u, v, w):
    a, b = a.astype(np.int8), b.astype(np.int8)
    u, v = u.astype(np.uint8), v.astype(np.uint8)
    w = w.astype(np.int32)
    return (a + b, a * b, -a, np.abs(a), np.maximum(a, 0), u + v, u - v, u * v, u > v, w * w,
            w - np.int32(INT32_MIN))


def int32_divisions(a, d):
    """Quotients toward zero, floored and truncated remainders, and the lowest value over -1."""
    a, d = a.astype(np.int32), d.astype(np.int32)
    return (divided(a, d, lambda x, y: np.trunc(x / y)), divided(a, d, np.mod),
            divided(a, d, np.fmod), np.int32(INT32_MIN) + a)


def int16_copies(x):
    whole = x.astype(np.int16)
    return np.pad(whole.T, [(1, 0), (0, 2)], constant_values=-3)


# An all-negative plane, so that a window's maximum is negative, beside a plane of bytes above 127.
POOLED = np.concatenate([-np.arange(1, 26).reshape(1, 1, 5, 5) * 5,
                         np.arange(100, 250, 6).reshape(1, 1, 5, 5)], 1)

CASES = [
    Graph("narrow_integers_wrap_at_their_width",
          [cast("a", "a8", INT8), cast("b", "b8", INT8), cast("u", "u8", UINT8),
           cast("v", "v8", UINT8), cast("w", "w32", INT32),
           node("Add", ["a8", "b8"], ["sum_i8"]), node("Mul", ["a8", "b8"], ["product_i8"]),
           node("Neg", ["a8"], ["negated_i8"]), node("Abs", ["a8"], ["magnitude_i8"]),
           node("Relu", ["a8"], ["relu_i8"]),
           node("Add", ["u8", "v8"], ["sum_u8"]), node("Sub", ["u8", "v8"], ["difference_u8"]),
           node("Mul", ["u8", "v8"], ["product_u8"]), node("Greater", ["u8", "v8"], ["above_u8"]),
           node("Mul", ["w32", "w32"], ["square_i32"]),
           node("Sub", ["w32", "lowest"], ["less_i32"])],
          {"a": SMALL_A, "b": SMALL_B, "u": BYTES_A, "v": BYTES_B, "w": WORDS}, narrow_arithmetic,
          constants={"lowest": np.array(INT32_MIN, np.int32)}, opset=14),
    Graph("int32_division_and_remainders",
          [cast("a", "a32", INT32), cast("d", "d32", INT32), node("Div", ["a32", "d32"], ["q"]),
           node("Mod", ["a32", "d32"], ["floored"]),
           node("Mod", ["a32", "d32"], ["truncated"], fmod=1),
           node("Div", ["lowest", "minus_one"], ["q_lowest"]),
           node("Add", ["q_lowest", "a32"], ["y"])],
          {"a": DIVIDENDS, "d": DIVISORS}, int32_divisions,
          outputs=["q", "floored", "truncated", "y"],
          constants={"lowest": np.array(INT32_MIN, np.int32),
                     "minus_one": np.array(-1, np.int32)}, opset=13),
    Graph("int32_sums_and_scans_wrap",
          [cast("x", "i", INT32), node("ReduceSum", ["i", "axes"], ["sum"]),
           node("CumSum", ["i", "axis"], ["running"]), node("Pow", ["i", "e"], ["power"])],
          {"x": np.array([2 ** 30, 2 ** 30, 2 ** 30, 3])},
          lambda x: (x.astype(np.int32).sum(keepdims=True, dtype=np.int32),
                     np.cumsum(x.astype(np.int32), dtype=np.int32),
                     x.astype(np.int32) ** np.array([1, 2, 0, 21], np.int32)),
          constants={"axes": np.array([0], np.int64), "axis": np.array(0, np.int32),
                     "e": np.array([1, 2, 0, 21], np.int32)}, opset=13),
    Graph("casts_between_integer_widths",
          [cast("x", "x32", INT32), cast("x32", "y_i8", INT8), cast("x32", "y_u8", UINT8),
           cast("x32", "y_i16", INT16), cast("u", "u8", UINT8), cast("u8", "z_i8", INT8),
           cast("u8", "z_i32", INT32), cast("z_i8", "z_u16", UINT16)],
          {"x": np.array([300, -300, 70000, -129, 128, 5]), "u": np.array([200, 127, 128, 0])},
          lambda x, u: (x.astype(np.int32).astype(np.int8), x.astype(np.int32).astype(np.uint8),
                        x.astype(np.int32).astype(np.int16), u.astype(np.uint8).astype(np.int8),
                        u.astype(np.uint8).astype(np.int32),
                        u.astype(np.uint8).astype(np.int8).astype(np.uint16)),
          outputs=["y_i8", "y_u8", "y_i16", "z_i8", "z_i32", "z_u16"], opset=13),
    Graph("int16_transposed_and_padded", [cast("x", "i", INT16), node("Transpose", ["i"], ["t"]),
                                          node("Pad", ["t", "pads", "value"], ["y"])],
          {"x": np.array([[1, -2, 30000], [-30000, 5, 6]])}, int16_copies,
          constants={"pads": np.array([1, 0, 0, 2], np.int64), "value": np.array(-3, np.int16)},
          opset=13),
    Graph("gather_by_int32_indices",
          [node("Gather", ["x", "fixed"], ["y0"], axis=1), cast("at", "i", INT32),
           node("Gather", ["x", "i"], ["y1"], axis=0)],
          {"x": (3, 4), "at": np.array([2, -1, 0, -3])},
          lambda x, at: (np.take(x, [3, -1, 0], 1), np.take(x, at.astype(np.int64), 0)),
          constants={"fixed": np.array([3, -1, 0], np.int32)}, opset=13),
    # 200 is -56 as an int8, so each ArgMax picks another column than the other.
    Graph("argmax_of_bytes_by_their_sign",
          [cast("x", "u", UINT8), cast("u", "s", INT8), node("ArgMax", ["u"], ["unsigned"], axis=1),
           node("ArgMax", ["s"], ["signed"], axis=1)],
          {"x": np.array([[100, 200, 50], [1, 0, 255]])},
          lambda x: (x.argmax(1)[:, None], x.astype(np.uint8).astype(np.int8).argmax(1)[:, None]),
          opset=13),
    Graph("bit_shifts",
          [cast("x", "u8", UINT8), cast("n", "n8", UINT8),
           node("BitShift", ["u8", "n8"], ["left_u8"], direction="LEFT"),
           node("BitShift", ["u8", "n8"], ["right_u8"], direction="RIGHT"),
           cast("w", "u16", UINT16), cast("m", "m16", UINT16),
           node("BitShift", ["u16", "m16"], ["left_u16"], direction="LEFT"),
           node("BitShift", ["u16", "three"], ["right_u16"], direction="RIGHT")],
          {"x": np.array([1, 128, 255, 3, 96]), "n": np.array([1, 1, 8, 9, 2]),
           "w": np.array([1, 40000, 65535]), "m": np.array([15, 1, 16])},
          lambda x, n, w, m: (
              np.where(n < 8, x.astype(np.uint8) << n.astype(np.uint8), 0).astype(np.uint8),
              np.where(n < 8, x.astype(np.uint8) >> n.astype(np.uint8), 0).astype(np.uint8),
              np.where(m < 16, w.astype(np.uint16) << m.astype(np.uint16), 0).astype(np.uint16),
              w.astype(np.uint16) >> 3),
          constants={"three": np.array(3, np.uint16)}, opset=11),
    Graph("max_pool_of_int8_and_uint8",
          [cast("x", "s", INT8), cast("y", "u", UINT8),
           node("MaxPool", ["s"], ["signed"], kernel_shape=[3, 3], strides=[2, 2],
                pads=[1, 1, 1, 1]),
           node("MaxPool", ["u"], ["unsigned"], kernel_shape=[2, 2], strides=[2, 2])],
          {"x": POOLED[:, :1], "y": POOLED[:, 1:]},
          lambda x, y: (max_pool(x.astype(np.int8), 3, 2, 1),
                        max_pool(y.astype(np.uint8), 2, 2, 0)),
          opset=12),
    # Tensors written as typed lists rather than raw bytes: narrow integers come widened there.
    Graph("typed_lists_of_narrow_integers",
          [node("ConstantOfShape", ["shape"], ["filled"],
                value=helper.make_tensor("value", INT8, [1], [-3])),
           node("Add", ["x", "one"], ["y"]),
           node("Constant", [], ["words"],
                value=helper.make_tensor("words", UINT16, [2], [65535, 7])),
           node("Constant", [], ["large"],
                value=helper.make_tensor("large", TensorProto.UINT32, [1], [4000000000]))],
          {"x": (2,)}, lambda x: (np.full(3, -3, np.int8), x + 1, np.array([65535, 7], np.uint16),
                                  np.array([4000000000], np.uint32)),
          constants={"shape": np.array([3], np.int64), "one": np.float32(1)}, opset=13),
    Graph("range_of_int32",
          [node("Range", ["start", "limit", "delta"], ["r"]), cast("r", "f", TensorProto.FLOAT),
           node("Add", ["x", "f"], ["y"])],
          {"x": (3,)}, lambda x: x + [2, -1, -4],
          constants={"start": np.array(2, np.int32), "limit": np.array(-7, np.int32),
                     "delta": np.array(-3, np.int32)}, opset=11),

    # What the standard leaves to other types is refused by name, never converted.
    Refused(Graph("bit_shift_of_signed_integers",
                  [cast("x", "i", INT32), node("BitShift", ["i", "i"], ["y"], name="shift",
                                              direction="LEFT")],
                  {"x": (3,)}, lambda x: x.astype(np.int32), opset=11), "BitShift", "INT32"),
    Refused(Graph("max_pool_of_int8_before_opset12",
                  [cast("x", "i", INT8), node("MaxPool", ["i"], ["y"], name="pool",
                                             kernel_shape=[2, 2])],
                  {"x": (1, 1, 4, 4)}, lambda x: x[:, :, :3, :3].astype(np.int8), opset=11),
            "MaxPool", "INT8"),
    Refused(Graph("sum_reduction_of_int8",
                  [cast("x", "i", INT8), node("ReduceSum", ["i"], ["y"], name="total")],
                  {"x": (2, 3)}, lambda x: x.astype(np.int8).sum(keepdims=True), opset=11),
            "ReduceSum", "INT8"),
]
