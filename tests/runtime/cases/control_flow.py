"""Cases of If, Loop and Scan: small graphs whose subgraphs read values of the enclosing graph,
checked against numpy.

An If whose condition is known at load gives way to its branch; one whose condition the graph
computes runs one of two programs, so its cases come in pairs whose inputs take each branch. Loops
are unrolled, so each iteration's number is a constant that the body may use.
"""

import numpy as np
from onnx import TensorProto, helper

from case_library import Graph, Refused

F32 = np.float32
POSITIVE = np.abs(np.random.default_rng(7).standard_normal((2, 3))).astype(F32) + 0.1
WEIGHT = np.array([[0.5, -1.0, 2.0]], F32)


def node(op, inputs, outputs, **attributes):
    return helper.make_node(op, inputs, outputs, **attributes)


def body(name, nodes, inputs, outputs, initializers=()):
    """A subgraph; inputs and outputs are (name, element type) pairs, of any shape."""
    return helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info(key, kind, None) for key, kind in inputs],
        [helper.make_tensor_value_info(key, kind, None) for key, kind in outputs],
        list(initializers))


def tensor(name, value):
    value = np.asarray(value)
    kind = {np.dtype(F32): TensorProto.FLOAT, np.dtype(np.int64): TensorProto.INT64,
            np.dtype(np.bool_): TensorProto.BOOL}[value.dtype]
    return helper.make_tensor(name, kind, value.shape, value.flatten().tolist())


# Both branches read the graph's input, a value the graph computes and an initializer; each has
# a constant of its own, one as an initializer and one as a Constant node.
THEN = body("then", [node("Mul", ["t", "w"], ["m"]), node("Add", ["m", "own"], ["y_then"])],
            [], [("y_then", TensorProto.FLOAT)], [tensor("own", F32(3.0))])
ELSE = body("else", [node("Constant", [], ["half"], value=tensor("half", F32(0.5))),
                     node("Mul", ["x", "half"], ["h"]), node("Sub", ["h", "t"], ["y_else"])],
            [], [("y_else", TensorProto.FLOAT)])


def branches(name, x, condition_nodes, reference=None):
    return Graph(name, [node("Tanh", ["x"], ["t"]), *condition_nodes,
                        node("If", ["c"], ["y"], name="choose", then_branch=THEN,
                             else_branch=ELSE)],
                 {"x": x}, reference or if_reference, constants={"w": WEIGHT}, opset=13,
                 outputs=["y"])


def if_reference(x):
    t = np.tanh(x)
    return t * WEIGHT + 3 if x.sum() > 0 else 0.5 * x - t


COMPUTED = [node("ReduceSum", ["x"], ["s"], keepdims=0), node("Greater", ["s", "zero"], ["c"])]


def computed(name, x):
    case = branches(name, x, COMPUTED)
    case.constants["zero"] = F32(0)
    return case


# A Loop of three iterations: acc <- acc / 2 + x + i, each iteration's acc also stacked.
LOOP_BODY = body("step", [
    node("Identity", ["cond_in"], ["cond_out"]),
    node("Cast", ["i"], ["i_float"], to=TensorProto.FLOAT),
    node("Mul", ["acc", "half"], ["halved"]),
    node("Add", ["halved", "x"], ["shifted"]),
    node("Add", ["shifted", "i_float"], ["acc_out"]),
    node("Identity", ["acc_out"], ["stacked"])],
    [("i", TensorProto.INT64), ("cond_in", TensorProto.BOOL), ("acc", TensorProto.FLOAT)],
    [("cond_out", TensorProto.BOOL), ("acc_out", TensorProto.FLOAT),
     ("stacked", TensorProto.FLOAT)])


def loop_reference(x, trips):
    acc = np.zeros_like(x)
    stacked = []
    for i in range(trips):
        acc = acc * 0.5 + x + i
        stacked.append(acc)
    return acc, np.stack(stacked)


# In the body, an If on the iteration's number: the second iteration doubles, the others negate.
NESTED_BODY = body("nested", [
    node("Equal", ["i", "one"], ["second"]),
    node("If", ["second"], ["changed"], name="pick",
         then_branch=body("double", [node("Add", ["acc", "acc"], ["d"])], [],
                          [("d", TensorProto.FLOAT)]),
         else_branch=body("negate", [node("Neg", ["acc"], ["n"])], [],
                          [("n", TensorProto.FLOAT)])),
    node("Add", ["changed", "x"], ["acc_out"]),
    node("Identity", ["cond_in"], ["cond_out"])],
    [("i", TensorProto.INT64), ("cond_in", TensorProto.BOOL), ("acc", TensorProto.FLOAT)],
    [("cond_out", TensorProto.BOOL), ("acc_out", TensorProto.FLOAT)],
    [tensor("one", np.int64(1))])


def nested_reference(x):
    acc = np.zeros_like(x) + 1
    for i in range(3):
        acc = (2 * acc if i == 1 else -acc) + x
    return acc


# Scan: a running sum over the scanned axis, and each step's sum times the slice.
SCAN_BODY = body("sum", [node("Add", ["total", "slice"], ["total_out"]),
                         node("Mul", ["total_out", "slice"], ["product"])],
                 [("total", TensorProto.FLOAT), ("slice", TensorProto.FLOAT)],
                 [("total_out", TensorProto.FLOAT), ("product", TensorProto.FLOAT)])


def scan_reference(x, axis, reverse_in, out_axis, reverse_out):
    slices = [np.take(x, t, axis) for t in range(x.shape[axis])]
    if reverse_in:
        slices.reverse()
    total = np.zeros_like(slices[0])
    products = []
    for piece in slices:
        total = total + piece
        products.append(total * piece)
    if reverse_out:
        products.reverse()
    return total, np.stack(products, out_axis)


def scan(name, shape, opset=11, **attributes):
    axis = attributes.get("scan_input_axes", [0])[0]
    reference_args = (axis, attributes.get("scan_input_directions", [0])[0],
                      attributes.get("scan_output_axes", [0])[0],
                      attributes.get("scan_output_directions", [0])[0])
    state = tuple(np.delete(shape, axis))
    return Graph(name, [node("Scan", ["zeros", "x"], ["total", "products"], name="scan",
                             num_scan_inputs=1, body=SCAN_BODY, **attributes)],
                 {"x": shape}, lambda x: scan_reference(x, *reference_args),
                 constants={"zeros": np.zeros(state, F32)}, opset=opset)


WIDE = body("wide", [node("Concat", ["x", "x"], ["y_wide"], axis=0)], [],
            [("y_wide", TensorProto.FLOAT)])
TALL = body("tall", [node("Concat", ["x", "x"], ["y_tall"], axis=1)], [],
            [("y_tall", TensorProto.FLOAT)])

# The trip count comes from the input: the largest value, rounded down, as an integer.
COUNT_FROM_DATA = [node("ReduceMax", ["x"], ["largest"], keepdims=0),
                   node("Cast", ["largest"], ["trips"], to=TensorProto.INT64)]
UNTIL_LARGE = body("until", [node("Add", ["acc", "x"], ["acc_out"]),
                             node("ReduceSum", ["acc_out"], ["total"], keepdims=0),
                             node("Less", ["total", "limit"], ["cond_out"])],
                   [("i", TensorProto.INT64), ("cond_in", TensorProto.BOOL),
                    ("acc", TensorProto.FLOAT)],
                   [("cond_out", TensorProto.BOOL), ("acc_out", TensorProto.FLOAT)],
                   [tensor("limit", F32(100.0))])

# A thousand copies an iteration: a billion iterations would pass any limit on nodes.
CHAIN = body("chain", [node("Identity", ["cond_in"], ["cond_out"])] +
             [node("Identity", [f"v{k}"], [f"v{k + 1}"]) for k in range(1000)],
             [("i", TensorProto.INT64), ("cond_in", TensorProto.BOOL), ("v0", TensorProto.FLOAT)],
             [("cond_out", TensorProto.BOOL), ("v1000", TensorProto.FLOAT)])

CASES = [
    # ---- If: a condition in the file, one folded from shapes, and one computed at run time.
    branches("if_constant_condition", (2, 3),
             [node("Constant", [], ["c"], value=tensor("c", np.bool_(True)))],
             lambda x: np.tanh(x) * WEIGHT + 3),
    # The second extent, 3, is above 2: folded at load, so the If takes its first branch.
    Graph("if_condition_from_shapes",
          [node("Shape", ["x"], ["shape"]), node("Gather", ["shape", "one"], ["extent"], axis=0),
           node("Greater", ["extent", "two"], ["c"]), node("Tanh", ["x"], ["t"]),
           node("If", ["c"], ["y"], then_branch=THEN, else_branch=ELSE)],
          {"x": (2, 3)}, lambda x: np.tanh(x) * WEIGHT + 3,
          constants={"w": WEIGHT, "one": np.int64(1), "two": np.int64(2)}, outputs=["y"]),
    # Exporters write `if x.shape[1] == 1: x = x.squeeze(1)` as an If whose branches differ in
    # rank. Folded at load, only the taken branch's shape counts; voice networks carry several.
    Graph("if_folded_branches_of_other_ranks",
          [node("Shape", ["x"], ["shape"]), node("Gather", ["shape", "one"], ["extent"], axis=0),
           node("Equal", ["extent", "one"], ["c"]),
           node("If", ["c"], ["squeezed"],
                then_branch=body("squeeze", [node("Squeeze", ["x", "axes"], ["y_squeezed"])], [],
                                 [("y_squeezed", TensorProto.FLOAT)]),
                else_branch=body("keep", [node("Identity", ["x"], ["y_kept"])], [],
                                 [("y_kept", TensorProto.FLOAT)])),
           node("Tanh", ["squeezed"], ["y"])],
          {"x": (2, 1, 5)}, lambda x: np.tanh(x[:, 0, :]),
          constants={"one": np.int64(1), "axes": np.array([1], np.int64)}, outputs=["y"]),
    computed("if_computed_takes_then", POSITIVE),
    computed("if_computed_takes_else", -POSITIVE),
    # An If inside a branch, chosen at run time too, reading the outer graph across two scopes.
    Graph("if_nested_in_a_branch",
          [*COMPUTED, node("Tanh", ["x"], ["t"]),
           node("If", ["c"], ["y"], then_branch=body("outer", [
               node("Less", ["s", "one"], ["small"]),
               node("If", ["small"], ["inner"], then_branch=THEN, else_branch=ELSE),
               node("Add", ["inner", "x"], ["y_outer"])], [], [("y_outer", TensorProto.FLOAT)]),
                else_branch=ELSE)],
          {"x": POSITIVE / 20},
          lambda x: np.tanh(x) * WEIGHT + 3 + x if 0 < x.sum() < 1 else if_reference(x),
          constants={"w": WEIGHT, "zero": F32(0), "one": F32(1)}, outputs=["y"]),

    # ---- Loop: a trip count and a condition that stays true, one carried value, one stacked.
    Graph("loop_three_iterations",
          [node("Loop", ["trips", "go", "start"], ["acc", "stacked"], body=LOOP_BODY)],
          {"x": (2, 3)}, lambda x: loop_reference(x, 3),
          constants={"trips": np.int64(3), "go": np.bool_(True), "start": np.zeros((2, 3), F32),
                     "half": F32(0.5)}, opset=13),
    # Without a condition the body's is ignored; opset 11 writes Unsqueeze with an attribute.
    Graph("loop_without_condition",
          [node("Loop", ["trips", "", "start"], ["acc", "stacked"], body=LOOP_BODY)],
          {"x": (3,)}, lambda x: loop_reference(x, 4),
          constants={"trips": np.int64(4), "start": np.zeros(3, F32), "half": F32(0.5)},
          opset=11),
    Graph("loop_with_an_if_on_its_iteration",
          [node("Loop", ["trips", "", "start"], ["acc"], body=NESTED_BODY)],
          {"x": (2, 2)}, nested_reference,
          constants={"trips": np.int64(3), "start": np.ones((2, 2), F32)}),

    # ---- Scan: forward, and reverse on another axis in and out.
    scan("scan_forward", (4, 3), opset=9),
    scan("scan_reverse_on_axis_1", (2, 5, 3), scan_input_axes=[1], scan_input_directions=[1],
         scan_output_axes=[-1], scan_output_directions=[1]),

    # ---- What cannot run.
    Refused(Graph("if_branches_of_other_shapes",
                  [*COMPUTED, node("If", ["c"], ["y"], name="mismatched", then_branch=WIDE,
                                   else_branch=TALL)],
                  {"x": (2, 3)}, lambda x: np.zeros((4, 3)), constants={"zero": F32(0)},
                  outputs=["y"]),
            "If", "branches"),
    Refused(Graph("loop_count_from_data",
                  [*COUNT_FROM_DATA,
                   node("Loop", ["trips", "", "x"], ["acc"], name="counted", body=UNTIL_LARGE)],
                  {"x": (2, 3)}, lambda x: x, constants={}),
            "Loop", "trip count"),
    Refused(Graph("loop_condition_from_data",
                  [node("Loop", ["trips", "go", "x"], ["acc"], name="until", body=UNTIL_LARGE)],
                  {"x": (2, 3)}, lambda x: x,
                  constants={"trips": np.int64(10), "go": np.bool_(True)}),
            "Loop", "condition"),
    Refused(Graph("loop_beyond_the_node_limit",
                  [node("Loop", ["trips", "", "x"], ["y"], name="endless", body=CHAIN)],
                  {"x": (2, 3)}, lambda x: x, constants={"trips": np.int64(10 ** 9)}),
            "Loop", "nodes"),
]
