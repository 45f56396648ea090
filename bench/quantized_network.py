"""A quantized MobileNetV2 of random weights, in the form that a quantization tool writes: each
convolution a QLinearConv with int8 weights (of 7 bits) scaled per filter and uint8 activations scaled per
tensor, the ranges of the activations taken from a calibration pass over random images, the
residual sums and the pooling in floats between DequantizeLinear and QuantizeLinear, and the
classifier a QLinearMatMul. Its float input and output let any runtime time the same file.
"""

import numpy as np

OPSET = 13
# Weights of 7 bits, as quantization tools give them for x86-64 processors without dot-product
# instructions: there two products of a uint8 and an int8 summed in int16 must not saturate.
WEIGHT_LIMIT = 63


def folded_layers(model):
    """The network as a list of steps: ("conv", weights, bias, stride, groups, relu6), ("save",),
    ("add",) and ("head", weights, bias), with each batch normalisation folded into its
    convolution."""
    import torch

    def fold(block):
        conv, norm = block[0], block[1]
        factor = norm.weight / torch.sqrt(norm.running_var + norm.eps)
        weights = conv.weight * factor[:, None, None, None]
        bias = norm.bias - norm.running_mean * factor
        relu = len(block) > 2
        return ("conv", weights.detach().numpy(), bias.detach().numpy(), conv.stride[0],
                conv.groups, relu)

    steps = []
    for feature in model.features:
        if not hasattr(feature, "use_res_connect"):
            steps.append(fold(feature))
            continue
        if feature.use_res_connect:
            steps.append(("save",))
        layers = list(feature.conv)
        for block in layers[:-2]:
            steps.append(fold(block))
        steps.append(fold(torch.nn.Sequential(layers[-2], layers[-1])))
        if feature.use_res_connect:
            steps.append(("add",))
    linear = model.classifier[1]
    steps.append(("head", linear.weight.detach().numpy(), linear.bias.detach().numpy()))
    return steps


def run_float(steps, x):
    """Every activation that the quantized graph holds as integers, in order, for calibration."""
    import torch
    import torch.nn.functional as F

    activations = [x]
    saved = None
    for step in steps:
        if step[0] == "save":
            saved = x
        elif step[0] == "add":
            x = x + saved
            activations.append(x)
        elif step[0] == "conv":
            _, weights, bias, stride, groups, relu = step
            kernel = weights.shape[-1]
            x = F.conv2d(x, torch.from_numpy(weights), torch.from_numpy(bias), stride,
                         kernel // 2, 1, groups)
            if relu:
                x = x.clamp(0, 6)
            activations.append(x)
        else:
            pooled = x.mean((2, 3))
            activations.append(pooled)
            activations.append(pooled @ torch.from_numpy(step[1]).T)
    return activations


def activation_ranges(steps, shape, rounds):
    import torch

    lows, highs = None, None
    with torch.no_grad():
        for _ in range(rounds):
            values = run_float(steps, torch.rand(shape))
            low = [float(v.min()) for v in values]
            high = [float(v.max()) for v in values]
            lows = low if lows is None else list(map(min, lows, low))
            highs = high if highs is None else list(map(max, highs, high))
    return list(zip(lows, highs))


def uint8_parameters(low, high):
    """The scale and zero point of a uint8 range that holds [low, high] and 0 exactly."""
    low, high = min(low, 0.0), max(high, 0.0)
    scale = np.float32(max(high - low, 1e-8) / 255)
    zero = int(np.clip(np.round(-low / scale), 0, 255))
    return scale, zero


def quantized_graph(steps, shape, ranges):
    from onnx import TensorProto, helper, numpy_helper

    initializers, nodes = {}, []

    def constant(name, value):
        initializers.setdefault(name, numpy_helper.from_array(np.asarray(value), name))
        return name

    def activation(index):
        scale, zero = uint8_parameters(*ranges[index])
        return (constant(f"a{index}_scale", np.float32(scale)),
                constant(f"a{index}_zero", np.uint8(zero)), scale)

    def dequantize(tensor, index):
        scale, zero, _ = activation(index)
        nodes.append(helper.make_node("DequantizeLinear", [tensor, scale, zero], [f"{tensor}_f"]))
        return f"{tensor}_f"

    def quantize(tensor, index):
        scale, zero, _ = activation(index)
        nodes.append(helper.make_node("QuantizeLinear", [tensor, scale, zero], [f"q{index}"]))
        return f"q{index}"

    index = 0
    current = quantize("input", index)
    saved = None
    for step in steps:
        if step[0] == "save":
            saved = (current, index)
            continue
        if step[0] == "add":
            total = f"sum{index + 1}"
            nodes.append(helper.make_node("Add", [dequantize(current, index),
                                                  dequantize(*saved)], [total]))
            index += 1
            current = quantize(total, index)
            continue
        if step[0] == "head":
            _, weights, bias = step
            pooled = f"pooled{index + 1}"
            nodes.append(helper.make_node("GlobalAveragePool", [dequantize(current, index)],
                                          [f"{pooled}_map"]))
            nodes.append(helper.make_node("Flatten", [f"{pooled}_map"], [pooled]))
            index += 1
            current = quantize(pooled, index)
            w_scale = np.float32(np.abs(weights).max() / WEIGHT_LIMIT)
            w = np.clip(np.round(weights.T / w_scale), -WEIGHT_LIMIT, WEIGHT_LIMIT).astype(np.int8)
            x_scale, x_zero, _ = activation(index)
            y_scale, y_zero, y_value = activation(index + 1)
            nodes.append(helper.make_node(
                "QLinearMatMul",
                [current, x_scale, x_zero, constant("head_w", w),
                 constant("head_w_scale", w_scale), constant("head_w_zero", np.int8(0)),
                 y_scale, y_zero], ["logits_q"]))
            index += 1
            nodes.append(helper.make_node("Add", [dequantize("logits_q", index),
                                                  constant("head_bias", bias.astype(np.float32))],
                                          ["output"]))
            continue
        _, weights, bias, stride, groups, _ = step
        filters, kernel = weights.shape[0], weights.shape[-1]
        w_scale = (np.abs(weights).reshape(filters, -1).max(1) / WEIGHT_LIMIT).astype(np.float32)
        w_scale = np.maximum(w_scale, np.float32(1e-8))
        w = np.clip(np.round(weights / w_scale[:, None, None, None]), -WEIGHT_LIMIT,
                    WEIGHT_LIMIT).astype(np.int8)
        x_scale, x_zero, x_value = activation(index)
        y_scale, y_zero, _ = activation(index + 1)
        b = np.round(bias / (np.float32(x_value) * w_scale)).astype(np.int32)
        name = f"conv{index + 1}"
        nodes.append(helper.make_node(
            "QLinearConv",
            [current, x_scale, x_zero, constant(f"{name}_w", w),
             constant(f"{name}_w_scale", w_scale),
             constant(f"{name}_w_zero", np.zeros(filters, np.int8)), y_scale, y_zero,
             constant(f"{name}_b", b)], [f"q{index + 1}"],
            kernel_shape=[kernel, kernel], strides=[stride, stride], group=groups,
            pads=[kernel // 2] * 4))
        index += 1
        current = f"q{index}"

    graph = helper.make_graph(
        nodes, "quantized_mobilenet_v2",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, list(shape))],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [shape[0], 1000])],
        list(initializers.values()))
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 7
    return model


def quantized_mobilenet_v2(shape, seed=0, rounds=4):
    """The ONNX bytes of the network at input `shape` and its feature description."""
    import torch
    import torchvision

    torch.manual_seed(seed)
    model = torchvision.models.mobilenet_v2().eval()
    # Statistics away from the identity, so that the folded biases are not all 0.
    for module in model.modules():
        if isinstance(module, torch.nn.BatchNorm2d):
            with torch.no_grad():
                module.running_mean.uniform_(-0.2, 0.2)
                module.running_var.uniform_(0.5, 2.0)
                module.weight.uniform_(0.5, 1.5)
                module.bias.uniform_(-0.2, 0.2)
    steps = folded_layers(model)
    model = quantized_graph(steps, shape, activation_ranges(steps, shape, rounds))
    features = {"inputs": [{"name": "input", "kind": "array", "shape": list(shape)}],
                "outputs": [{"name": "output", "kind": "array", "shape": [shape[0], 1000]}]}
    return model.SerializeToString(), features
