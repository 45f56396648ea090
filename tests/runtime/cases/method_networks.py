"""Networks of networks.py wrapped to the tensors of three methods and packed as a user packs them,
with the inputs that the public-interface test feeds and PyTorch's answers.

  method_networks.py FIXTURES

For each model M it writes M.bin, the container, and beside it raw little-endian data: frames as
height x width x 4 bytes of B, G, R, A; everything else as float32.
"""

import sys
import warnings
from pathlib import Path

import numpy as np
import onnx
import torch
from onnx import TensorProto, helper, numpy_helper, version_converter

import pack_model
import quantized as q
from case_library import export, reference
from networks import BLEND_SHAPES, CLASSES, LSTM_UNITS, VISEMES, Recurrent, Segmenter, classifier

GESTURE_SIZE = 96
PORTRAIT_HEIGHT, PORTRAIT_WIDTH, MASK_STEP = 144, 256, 8  # Of the STANDARD tier.
LIP_SYNC_STEPS = 4
LOUD = 0.8  # The mean magnitude of a step's visemes above which the gated network listens.


class FromPixels(torch.nn.Module):
    """Takes R, G, B planes from 0 to 255, as the methods hand them over, and normalises them."""

    def __init__(self, network):
        super().__init__()
        self.network = network
        colours = (1, 3, 1, 1)
        self.register_buffer("mean", 255 * torch.tensor([0.485, 0.456, 0.406]).view(colours))
        self.register_buffer("deviation", 255 * torch.tensor([0.229, 0.224, 0.225]).view(colours))

    def forward(self, x):
        return self.network((x - self.mean) / self.deviation)


class Portrait(torch.nn.Module):
    """The person's probability, in the mask tensor's blocks, and its largest value."""

    def __init__(self):
        super().__init__()
        self.segmenter = FromPixels(Segmenter(PORTRAIT_HEIGHT, PORTRAIT_WIDTH))

    def forward(self, x):
        person = self.plane(x)
        return torch.pixel_unshuffle(person, MASK_STEP), person.amax((2, 3))

    def plane(self, x):
        return torch.softmax(self.segmenter(x), 1)[:, 1:]


class GatedLipSync(torch.nn.Module):
    """Runs the recurrent network only on steps loud enough to be speech, as voice networks gate
    their work; quiet steps get a cheap read-out and a decaying state. Scripted, the gate
    becomes an If that the graph computes from its input."""

    def __init__(self):
        super().__init__()
        self.recurrent = Recurrent()
        self.quiet = torch.nn.Linear(VISEMES, BLEND_SHAPES)
        self.loud = LOUD

    def forward(self, step, h, c):
        if bool(step.abs().mean() > self.loud):
            bs, h, c = self.recurrent(step, h, c)
            return bs, h, c
        return self.quiet(step), 0.5 * h, 0.5 * c


def features(inputs, outputs):
    """Each side as {name: (kind, shape)}."""
    return {side: [{"name": name, "kind": kind, "shape": list(shape)}
                   for name, (kind, shape) in values.items()]
            for side, values in (("inputs", inputs), ("outputs", outputs))}


def frame(generator, height, width):
    pixels = generator.integers(0, 256, (height, width, 4), dtype=np.uint8)
    pixels[..., 3] = 255
    return pixels


def planes(pixels):
    """The R, G, B planes that the library makes of a BGRA frame."""
    return pixels[None, :, :, 2::-1].transpose(0, 3, 1, 2).astype(np.float32)


class Fixtures:
    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)

    def model(self, name, module, inputs, input_features, output_features):
        module.eval()
        onnx = export(module, inputs, list(input_features), list(output_features))
        self.data(name, pack_model.pack_onnx(onnx, features(input_features, output_features)))

    def data(self, name, values):
        if isinstance(values, np.ndarray) and values.dtype != np.uint8:
            values = values.astype("<f4")
        values = values if isinstance(values, bytes) else values.tobytes()
        (self.folder / f"{name}.bin").write_bytes(values)


def gesture(fixtures, generator):
    network = FromPixels(classifier("mobilenet_v2", GESTURE_SIZE))
    pixels = frame(generator, GESTURE_SIZE, GESTURE_SIZE)
    shape = [1, 3, GESTURE_SIZE, GESTURE_SIZE]
    input_features, output_features = {"input": ("image", shape)}, {"output": ("array", [1, CLASSES])}
    fixtures.model("gesture_cls", network, [planes(pixels)], input_features, output_features)
    # The same network as the converters of that time wrote it, for hosts with older model files.
    exported = export(network.eval(), [planes(pixels)], ["input"], ["output"], opset=9)
    older = version_converter.convert_version(onnx.load_from_string(exported), 8)
    onnx.checker.check_model(older)
    fixtures.data("gesture_cls_opset8", pack_model.pack_onnx(
        older.SerializeToString(), features(input_features, output_features)))
    fixtures.data("gesture_frame", pixels)
    fixtures.data("gesture_expected", reference(network.eval(), [planes(pixels)])[0])


class QuantizedClassifier:
    """A classifier written by hand as quantized nodes, and its answer computed as they round.

    Pixels are quantized at a scale of 2 (so odd ones meet ties), then go through a strided
    convolution, a depthwise one, a pointwise one and one as wide as the image, each with weights
    of int8 by filter, then a product by the classes' weights, and are dequantized at the end.
    Each layer's output scale is set from its own values, so that few of them saturate.
    """

    def __init__(self, generator):
        self.generator, self.nodes, self.constants = generator, [], {}

    def constant(self, name, value):
        self.constants[name] = np.asarray(value)
        return name

    def layer(self, x, scale, zero, name, op, weights, weight_scales, **attributes):
        """Appends a QLinearConv or QLinearMatMul and returns its values, scale and zero point."""
        convolution = op == "QLinearConv"
        axis = (1, -1, 1, 1) if convolution else (1, -1)
        if convolution:
            sums = q.convolution_sums(x, zero, weights, 0, strides=attributes.get("strides"),
                                      pads=attributes.get("pads"), group=attributes.get("group", 1))
        else:
            sums = q.product_sums(x, zero, weights, 0)
        real = sums * (np.float32(scale) * weight_scales).reshape(axis)
        out_scale, out_zero = np.float32(np.abs(real).max() / 100), np.uint8(128)
        multiplier = (np.float32(scale) * weight_scales / out_scale).reshape(axis)
        y = q.requantize(sums, multiplier, out_zero, np.uint8)
        zeros = np.zeros(weights.shape[1 if not convolution else 0], np.int8)
        operands = [self.current, self.constant(f"{name}_xs", np.float32(scale)),
                    self.constant(f"{name}_xz", zero), self.constant(f"{name}_w", weights),
                    self.constant(f"{name}_ws", weight_scales), self.constant(f"{name}_wz", zeros),
                    self.constant(f"{name}_ys", out_scale), self.constant(f"{name}_yz", out_zero)]
        self.nodes.append(helper.make_node(op, operands, [name], **attributes))
        self.current = name
        return y, out_scale, out_zero

    def weights(self, *shape):
        return self.generator.integers(-127, 128, shape).astype(np.int8)

    def scales(self, count):
        return self.generator.uniform(0.002, 0.02, count).astype(np.float32)

    def build(self, planes):
        pixel_scale, pixel_zero = np.float32(2), np.uint8(0)
        self.nodes.append(helper.make_node("QuantizeLinear", ["input", "ps", "pz"], ["q0"]))
        self.constant("ps", pixel_scale)
        self.constant("pz", pixel_zero)
        self.current = "q0"
        x = q.quantize(planes, pixel_scale, pixel_zero, np.uint8)
        state = (pixel_scale, pixel_zero)
        for name, weights, attributes in [
                ("stem", self.weights(8, 3, 3, 3), dict(strides=[2, 2], pads=[1, 1, 1, 1])),
                ("depthwise", self.weights(8, 1, 3, 3),
                 dict(strides=[2, 2], pads=[1, 1, 1, 1], group=8)),
                ("pointwise", self.weights(16, 8, 1, 1), {}),
                ("whole", self.weights(16, 16, 24, 24), {})]:
            x, *state = self.layer(x, *state, name, "QLinearConv", weights,
                                   self.scales(weights.shape[0]), **attributes)
        self.nodes.append(helper.make_node("Reshape", [self.current, "flat"], ["features"]))
        self.constant("flat", np.array([1, 16], np.int64))
        self.current = "features"
        x, *state = self.layer(x.reshape(1, 16), *state, "classes", "QLinearMatMul",
                               self.weights(16, CLASSES), self.scales(CLASSES))
        self.nodes.append(helper.make_node("DequantizeLinear", [self.current, "cs", "cz"],
                                           ["output"]))
        self.constant("cs", state[0])
        self.constant("cz", state[1])
        graph = helper.make_graph(
            self.nodes, "quantized_classifier",
            [helper.make_tensor_value_info("input", TensorProto.FLOAT, planes.shape)],
            [helper.make_tensor_value_info("output", TensorProto.FLOAT, (1, CLASSES))],
            [numpy_helper.from_array(value, name) for name, value in self.constants.items()])
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
        onnx.checker.check_model(model)
        return model.SerializeToString(), q.dequantize(x, state[0], state[1])


def quantized_gesture(fixtures, generator):
    pixels = frame(generator, GESTURE_SIZE, GESTURE_SIZE)
    onnx_bytes, expected = QuantizedClassifier(generator).build(planes(pixels))
    if len(np.unique(expected)) < CLASSES // 2:
        raise ValueError("the quantized classifier's scores are too alike to show a fault")
    shape = [1, 3, GESTURE_SIZE, GESTURE_SIZE]
    fixtures.data("quantized_cls", pack_model.pack_onnx(
        onnx_bytes, features({"input": ("image", shape)}, {"output": ("array", [1, CLASSES])})))
    fixtures.data("quantized_frame", pixels)
    fixtures.data("quantized_expected", expected)


def portrait(fixtures, generator):
    network = Portrait().eval()
    pixels = frame(generator, PORTRAIT_HEIGHT, PORTRAIT_WIDTH)
    grid = [1, MASK_STEP * MASK_STEP, PORTRAIT_HEIGHT // MASK_STEP, PORTRAIT_WIDTH // MASK_STEP]
    fixtures.model("bgr_mac", network, [planes(pixels)],
                   {"input": ("image", [1, 3, PORTRAIT_HEIGHT, PORTRAIT_WIDTH])},
                   {"output": ("array", grid), "human_prob": ("array", [1, 1])})
    fixtures.data("portrait_frame", pixels)
    with torch.no_grad():
        person = network.double().plane(torch.from_numpy(planes(pixels)).double()).numpy()
    if person.std() < 0.02:
        raise ValueError("the random segmenter's mask is too even to show a fault")
    fixtures.data("portrait_mask", 255 * person[0, 0])
    fixtures.data("portrait_probability", person.max(keepdims=True))


def lip_sync(fixtures, generator, name="lip_sync", network=None, visemes=None):
    network = network or Recurrent().eval()
    zeros = np.zeros([1, LSTM_UNITS], np.float32)
    if visemes is None:
        visemes = generator.standard_normal([LIP_SYNC_STEPS, VISEMES]).astype(np.float32)
    scripted = torch.jit.script(network) if isinstance(network, GatedLipSync) else network
    fixtures.model(name, scripted, [visemes[:1], zeros, zeros],
                   {"viseme": ("array", [1, VISEMES]), "h": ("array", [1, LSTM_UNITS]),
                    "c": ("array", [1, LSTM_UNITS])},
                   {"bs": ("array", [1, BLEND_SHAPES]), "h_out": ("array", [1, LSTM_UNITS]),
                    "c_out": ("array", [1, LSTM_UNITS])})
    # The method starts from a zero state and feeds each step's state to the next.
    state, blend_shapes = [zeros, zeros], []
    for step in visemes:
        bs, *state = reference(network, [step[None], *state])
        blend_shapes.append(bs[0])
    fixtures.data(f"{name}_visemes", visemes)
    fixtures.data(f"{name}_expected", np.stack(blend_shapes))


def gated_lip_sync(fixtures, generator):
    """Loud and quiet steps in turn, so that each run takes the other branch."""
    visemes = generator.standard_normal([LIP_SYNC_STEPS, VISEMES]).astype(np.float32)
    visemes *= np.resize([1.6, 0.4], LIP_SYNC_STEPS)[:, None].astype(np.float32)
    loud = np.abs(visemes).mean(1) > LOUD
    if loud.all() or not loud.any():
        raise ValueError("the gated lip-sync steps take only one branch")
    lip_sync(fixtures, generator, "lip_sync_gated", GatedLipSync().eval(), visemes)


def main():
    torch.manual_seed(0)
    warnings.simplefilter("ignore")  # The exporter's advice on batch sizes and the like.
    fixtures, generator = Fixtures(sys.argv[1]), np.random.default_rng(0)
    for write in (gesture, portrait, lip_sync, gated_lip_sync, quantized_gesture):
        write(fixtures, generator)


if __name__ == "__main__":
    main()
