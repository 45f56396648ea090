"""Reads the operators and tensors of a TensorFlow Lite file with float or half-float weights."""

from dataclasses import dataclass
from typing import Optional

import numpy as np
from flatbuffers import Table, number_types

OPERATOR_NAMES = {0: "Add", 3: "Conv2D", 4: "DepthwiseConv2D", 6: "Dequantize", 14: "Logistic",
                  18: "Mul", 19: "Relu", 23: "ResizeBilinear", 40: "Mean", 117: "HardSwish"}
ELEMENT_TYPES = {0: "<f4", 1: "<f2", 2: "<i4"}


class Record:
    """A FlatBuffers table whose fields are asked for by their position in the schema."""

    def __init__(self, data, position):
        self._table = Table(data, position)

    def _offset(self, field):
        return self._table.Offset(4 + 2 * field)

    def _scalar(self, field, kind, default):
        return self._table.GetSlot(4 + 2 * field, default, kind)

    def byte(self, field):
        return self._scalar(field, number_types.Int8Flags, 0)

    def integer(self, field, default=0):
        return self._scalar(field, number_types.Int32Flags, default)

    def _vector(self, field, kind):
        offset = self._offset(field)
        return self._table.GetVectorAsNumpy(kind, offset) if offset else np.empty(0, np.uint8)

    def integers(self, field):
        return self._vector(field, number_types.Int32Flags).tolist()

    def bytes(self, field):
        return self._vector(field, number_types.Uint8Flags).tobytes()

    def _follow(self, position):
        return Record(self._table.Bytes, self._table.Indirect(position))

    def record(self, field):
        offset = self._offset(field)
        return self._follow(self._table.Pos + offset) if offset else None

    def records(self, field):
        offset = self._offset(field)
        start = self._table.Vector(offset)
        return [self._follow(start + 4 * i) for i in range(self._table.VectorLen(offset))]


@dataclass(eq=False)
class Tensor:
    shape: list
    values: Optional[np.ndarray]  # None unless the tensor is a constant.


@dataclass
class Operator:
    name: str
    inputs: list
    output: Tensor
    options: Optional[Record]


@dataclass
class Network:
    input: Tensor
    output: Tensor
    operators: list


def _read_tensor(record, buffers):
    shape, data = record.integers(0), buffers[record.integer(2)].bytes(0)
    if not data:
        return Tensor(shape, None)
    return Tensor(shape, np.frombuffer(data, ELEMENT_TYPES[record.byte(1)]).reshape(shape))


def _read_operator_name(record):
    # Older files hold the code in a byte, newer ones in an integer as well.
    code = max(record.byte(0), record.integer(3))
    return record.bytes(1).decode() or OPERATOR_NAMES.get(code, f"operator {code}")


def read_network(data):
    """The first graph of the file's bytes. It must have one input and one output."""
    if data[4:8] != b"TFL3":
        raise ValueError("not a TensorFlow Lite file")
    model = Record(data, int.from_bytes(data[:4], "little"))
    names = [_read_operator_name(record) for record in model.records(1)]
    buffers = model.records(4)
    graph = model.records(2)[0]
    tensors = [_read_tensor(record, buffers) for record in graph.records(0)]
    operators = [Operator(names[record.integer(0)], [tensors[i] for i in record.integers(1)],
                          tensors[record.integers(2)[0]], record.record(4))
                 for record in graph.records(3)]
    (first,), (last,) = graph.integers(1), graph.integers(2)
    return Network(tensors[first], tensors[last], operators)
