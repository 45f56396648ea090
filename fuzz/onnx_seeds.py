"""Writes the seeds of the ONNX graph fuzzer, small graphs of the operators that networks use, into
the folder named by the first argument."""

import sys
from pathlib import Path

import numpy as np
from onnx import TensorProto, helper, numpy_helper


def seed(name, nodes, inputs, outputs, weights=(), opset=13):
    """inputs and outputs map names to shapes; weights map names to arrays."""
    def values(side):
        return [helper.make_tensor_value_info(key, TensorProto.FLOAT, shape)
                for key, shape in side.items()]

    graph = helper.make_graph(
        nodes, name, values(inputs), values(outputs),
        [numpy_helper.from_array(np.asarray(value), key) for key, value in dict(weights).items()])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    (Path(sys.argv[1]) / f"{name}.onnx").write_bytes(model.SerializeToString())


def node(op, inputs, outputs, **attributes):
    return helper.make_node(op, inputs, outputs, **attributes)


def subgraph(name, nodes, inputs, outputs):
    """inputs and outputs are (name, element type) pairs, of shapes left open."""
    return helper.make_graph(nodes, name,
                             [helper.make_tensor_value_info(key, kind, None) for key, kind in inputs],
                             [helper.make_tensor_value_info(key, kind, None)
                              for key, kind in outputs])


def control_flow_seeds():
    f32, boolean, int64 = TensorProto.FLOAT, TensorProto.BOOL, TensorProto.INT64
    # The condition is computed, so both branches are programs; each reads the outer graph.
    branches = {"then_branch": subgraph("then", [node("Relu", ["x"], ["a"])], [], [("a", f32)]),
                "else_branch": subgraph("else", [node("Neg", ["t"], ["b"])], [], [("b", f32)])}
    seed("if_computed",
         [node("Tanh", ["x"], ["t"]), node("ReduceSum", ["x"], ["s"], keepdims=0),
          node("Greater", ["s", "zero"], ["c"]), node("If", ["c"], ["y"], **branches)],
         {"x": [2, 3]}, {"y": [2, 3]}, {"zero": np.float32(0)})
    seed("if_folded",
         [node("Tanh", ["x"], ["t"]), node("If", ["c"], ["y"], **branches)],
         {"x": [2, 3]}, {"y": [2, 3]}, {"c": np.array(False)})
    body = subgraph("step", [node("Identity", ["cond"], ["cond_out"]),
                             node("Add", ["acc", "x"], ["acc_out"]),
                             node("Mul", ["acc_out", "acc_out"], ["square"])],
                    [("i", int64), ("cond", boolean), ("acc", f32)],
                    [("cond_out", boolean), ("acc_out", f32), ("square", f32)])
    seed("loop",
         [node("Loop", ["trips", "go", "x"], ["y", "squares"], body=body)],
         {"x": [2, 3]}, {"y": [2, 3], "squares": [3, 2, 3]},
         {"trips": np.array(3), "go": np.array(True)})
    scan_body = subgraph("sum", [node("Add", ["total", "slice"], ["total_out"]),
                                 node("Identity", ["total_out"], ["running"])],
                         [("total", f32), ("slice", f32)], [("total_out", f32), ("running", f32)])
    seed("scan",
         [node("Scan", ["zeros", "x"], ["y", "running"], body=scan_body, num_scan_inputs=1,
               scan_input_axes=[1], scan_input_directions=[1], scan_output_axes=[1])],
         {"x": [2, 4]}, {"y": [2], "running": [2, 4]}, {"zeros": np.zeros(2, np.float32)}, opset=11)


def main():
    Path(sys.argv[1]).mkdir(parents=True, exist_ok=True)
    f32 = np.float32
    seed("convolution",
         [node("Conv", ["x", "w", "b"], ["c"], kernel_shape=[3, 3], pads=[1, 1, 1, 1], group=1),
          node("Relu", ["c"], ["r"]),
          node("MaxPool", ["r"], ["y"], kernel_shape=[2, 2], strides=[2, 2])],
         {"x": [1, 2, 4, 4]}, {"y": [1, 3, 2, 2]},
         {"w": np.ones([3, 2, 3, 3], f32), "b": np.zeros(3, f32)})
    seed("shapes",
         [node("Shape", ["x"], ["s"]),
          node("ConstantOfShape", ["s"], ["z"],
               value=helper.make_tensor("one", TensorProto.FLOAT, [1], [1])),
          node("Add", ["x", "z"], ["a"]),
          node("Reshape", ["a", "shape"], ["r"]),
          node("Transpose", ["r"], ["t"], perm=[1, 0]),
          node("Slice", ["t", "starts", "ends", "axes"], ["y"])],
         {"x": [2, 3, 4]}, {"y": [4, 6]},
         {"shape": np.array([6, 4]), "starts": np.array([0]), "ends": np.array([4]),
          "axes": np.array([0])})
    seed("joins",
         [node("Split", ["x", "parts"], ["p", "q"], axis=1),
          node("Concat", ["q", "p"], ["c"], axis=1),
          node("Gather", ["c", "index"], ["g"], axis=2),
          node("Unsqueeze", ["g", "axes"], ["y"])],
         {"x": [1, 4, 3]}, {"y": [1, 1, 4, 2]},
         {"parts": np.array([1, 3]), "index": np.array([2, 0]), "axes": np.array([0])})
    seed("resampling",
         [node("Resize", ["x", "", "scales"], ["r"], mode="linear",
               coordinate_transformation_mode="half_pixel"),
          node("Pad", ["r", "pads"], ["y"], mode="reflect")],
         {"x": [1, 1, 3, 3]}, {"y": [1, 1, 8, 8]},
         {"scales": np.array([1, 1, 2, 2], f32), "pads": np.array([0, 0, 1, 1, 0, 0, 1, 1])})
    seed("reductions",
         [node("ReduceMean", ["x"], ["m"], axes=[1], keepdims=1),
          node("Sub", ["x", "m"], ["d"]),
          node("Softmax", ["d"], ["s"], axis=-1),
          node("CumSum", ["s", "axis"], ["y"])],
         {"x": [2, 3, 4]}, {"y": [2, 3, 4]}, {"axis": np.array(1)})
    seed("matrices",
         [node("MatMul", ["x", "w"], ["m"]),
          node("Gemm", ["m", "v", "b"], ["g"], transB=1, alpha=0.5),
          node("Where", ["condition", "g", "x2"], ["y"])],
         {"x": [3, 4], "x2": [3, 2]}, {"y": [3, 2]},
         {"w": np.ones([4, 5], f32), "v": np.ones([2, 5], f32), "b": np.zeros(2, f32),
          "condition": np.array([True, False])})
    seed("recurrent",
         [node("LSTM", ["x", "w", "r", "b", "", "h", "c"], ["all", "y", "last"], hidden_size=2,
               direction="bidirectional")],
         {"x": [3, 1, 2], "h": [2, 1, 2], "c": [2, 1, 2]}, {"y": [2, 1, 2]},
         {"w": np.ones([2, 8, 2], f32), "r": np.ones([2, 8, 2], f32), "b": np.zeros([2, 16], f32)})
    seed("indexing",
         [node("GatherElements", ["x", "picks"], ["g"], axis=2),
          node("ScatterND", ["g", "places", "updates"], ["s"], reduction="add"),
          node("TopK", ["s", "k"], ["v", "i"], axis=1),
          node("ReverseSequence", ["v", "lengths"], ["y"], time_axis=0, batch_axis=1)],
         {"x": [2, 3, 4]}, {"y": [2, 2, 2]},
         {"picks": np.array([[[0, 3], [1, -1], [2, 2]], [[3, 0], [0, 1], [-4, 1]]]),
          "places": np.array([[0, 1]]), "updates": np.ones([1, 2], f32), "k": np.array([2]),
          "lengths": np.array([2, 1])}, opset=16)
    seed("linear_algebra",
         [node("Einsum", ["x", "x"], ["m"], equation="bij,bjk->bik"),
          node("Trilu", ["m"], ["t"]),
          node("Hardmax", ["t"], ["h"], axis=-1),
          node("Add", ["h", "t"], ["a"]),
          node("Det", ["a"], ["y"])],
         {"x": [2, 3, 3]}, {"y": [2]}, opset=14)
    seed("upsampling",
         [node("Upsample", ["x", "scales"], ["y"], mode="nearest")],
         {"x": [1, 1, 2, 2]}, {"y": [1, 1, 4, 4]}, {"scales": np.array([1, 1, 2, 2], f32)}, opset=9)
    seed("integers",
         [node("Cast", ["x"], ["i"], to=TensorProto.INT8),
          node("Add", ["i", "bias"], ["a"]),
          node("MaxPool", ["a"], ["p"], kernel_shape=[2, 2], strides=[2, 2]),
          node("Cast", ["p"], ["u"], to=TensorProto.UINT8),
          node("BitShift", ["u", "shift"], ["s"], direction="LEFT"),
          node("Cast", ["s"], ["y"], to=TensorProto.FLOAT)],
         {"x": [1, 1, 4, 4]}, {"y": [1, 1, 2, 2]},
         {"bias": np.array(100, np.int8), "shift": np.array(3, np.uint8)})
    seed("sampling",
         [node("GridSample", ["x", "grid"], ["g"], mode="bicubic", padding_mode="reflection",
               align_corners=1),
          node("LRN", ["g"], ["l"], size=3),
          node("MeanVarianceNormalization", ["l"], ["m"]),
          node("RoiAlign", ["m", "boxes", "batch"], ["y"], output_height=2, output_width=2,
               mode="max")],
         {"x": [1, 2, 4, 4], "grid": [1, 3, 3, 2]}, {"y": [2, 2, 2, 2]},
         {"boxes": np.array([[0, 0, 2, 2], [-1, 1, 4, 3]], f32),
          "batch": np.zeros(2, np.int64)}, opset=16)
    seed("functions",
         [node("Atanh", ["x"], ["a"]), node("Shrink", ["a"], ["s"], lambd=0.2, bias=0.1),
          node("ThresholdedRelu", ["s"], ["t"], alpha=0.3), node("IsInf", ["t"], ["y"],
                                                                 detect_negative=0)],
         {"x": [2, 3]}, {"y": [2, 3]}, opset=13)
    control_flow_seeds()
    seed("quantized",
         [node("QuantizeLinear", ["x", "s", "z"], ["q"]),
          node("QLinearConv", ["q", "s", "z", "w", "ws", "wz", "s", "z", "b"], ["c"],
               pads=[1, 1, 1, 1]),
          node("DequantizeLinear", ["c", "s", "z"], ["y"]),
          node("DynamicQuantizeLinear", ["v"], ["dq", "ds", "dz"]),
          node("MatMulInteger", ["dq", "m", "dz"], ["i"]),
          node("Cast", ["i"], ["u"], to=TensorProto.FLOAT)],
         {"x": [1, 2, 4, 4], "v": [3, 4]}, {"y": [1, 3, 4, 4], "u": [3, 2]},
         {"s": f32(0.1), "z": np.uint8(128), "w": np.ones([3, 2, 3, 3], np.int8),
          "ws": np.full(3, 0.05, f32), "wz": np.zeros(3, np.int8),
          "b": np.arange(3, dtype=np.int32), "m": np.full([4, 2], 3, np.uint8)})


if __name__ == "__main__":
    main()
