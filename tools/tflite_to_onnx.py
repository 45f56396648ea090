"""Translates a TensorFlow Lite network into ONNX nodes. Activations go from NHWC to NCHW."""

import numpy as np

PADDING_SAME = 0


def _require(condition, what):
    if not condition:
        raise ValueError(f"unsupported: {what}")


def _same_padding(size, kernel, stride):
    """Pixels before and after; an odd one goes after, which is the usual case at stride 2."""
    total = max((-(-size // stride) - 1) * stride + kernel - size, 0)
    return total // 2, total - total // 2


class _Translator:
    def __init__(self, graph):
        self.graph = graph
        self.names = {}

    def simple(self, operator, op_type):
        return self.graph.node(op_type, *(self.names[tensor] for tensor in operator.inputs))

    def arithmetic(self, operator, op_type):
        _require(operator.options.byte(0) == 0, "a fused activation")
        return self.graph.node(op_type, *(self.names[tensor] for tensor in operator.inputs))

    def convolution(self, operator, depthwise):
        source, weights, bias = operator.inputs
        options = operator.options
        activation_field = 4 if depthwise else 3
        _require(options.byte(activation_field) == 0, "a fused activation")
        _require(all(options.integer(activation_field + i, 1) == 1 for i in (1, 2)), "dilation")

        kernel, strides = weights.shape[1:3], [options.integer(2), options.integer(1)]
        pads = [0, 0, 0, 0]
        if options.byte(0) == PADDING_SAME:
            (top, bottom), (left, right) = map(_same_padding, source.shape[1:3], kernel, strides)
            pads = [top, left, bottom, right]
        order = (3, 0, 1, 2) if depthwise else (0, 3, 1, 2)
        return self.graph.node("Conv", self.names[source], weights.values.transpose(order),
                               bias.values, kernel_shape=kernel, strides=strides, pads=pads,
                               group=source.shape[3] if depthwise else 1)

    def transposed_convolution(self, operator):
        source, weights, bias = operator.inputs
        kernel = weights.shape[1:3]
        _require(np.array_equal(np.multiply(source.shape[1:3], kernel), operator.output.shape[1:3]),
                 "a transposed convolution whose stride is not its kernel's size")
        return self.graph.node("ConvTranspose", self.names[source],
                               weights.values.transpose(3, 0, 1, 2), bias.values,
                               kernel_shape=kernel, strides=kernel)

    def mean(self, operator):
        source, axes = operator.inputs
        _require(axes.values.tolist() == [1, 2] and len(operator.output.shape) == 4,
                 "a mean other than each channel's own")
        return self.graph.node("GlobalAveragePool", self.names[source])

    def resize(self, operator):
        source = operator.inputs[0]
        _require(operator.options.byte(3), "resizing without half-pixel centres")
        scales = np.divide(operator.output.shape[1:3], source.shape[1:3])
        return self.graph.node("Resize", self.names[source], np.empty(0), np.array([1, 1, *scales]),
                               mode="linear", coordinate_transformation_mode="half_pixel")


# Operator name: the function that translates it, then that function's further arguments.
TRANSLATIONS = {
    "Add": (_Translator.arithmetic, "Add"),
    "Conv2D": (_Translator.convolution, False),
    "Convolution2DTransposeBias": (_Translator.transposed_convolution,),
    "DepthwiseConv2D": (_Translator.convolution, True),
    "HardSwish": (_Translator.simple, "HardSwish"),
    "Logistic": (_Translator.simple, "Sigmoid"),
    "Mean": (_Translator.mean,),
    "Mul": (_Translator.arithmetic, "Mul"),
    "Relu": (_Translator.simple, "Relu"),
    "ResizeBilinear": (_Translator.resize,),
}


def translate(network, graph, source):
    """Appends the network to graph, fed by the value named source. Returns its result's name."""
    translator = _Translator(graph)
    translator.names[network.input] = source
    for operator in network.operators:
        if operator.name == "Dequantize":
            operator.output.values = operator.inputs[0].values.astype(np.float32)
            continue
        _require(operator.name in TRANSLATIONS, operator.name)
        function, *arguments = TRANSLATIONS[operator.name]
        translator.names[operator.output] = function(translator, operator, *arguments)
    return translator.names[network.output]
