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
    seed("upsampling",
         [node("Upsample", ["x", "scales"], ["y"], mode="nearest")],
         {"x": [1, 1, 2, 2]}, {"y": [1, 1, 4, 4]}, {"scales": np.array([1, 1, 2, 2], f32)}, opset=9)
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
