// ONNX's tensors and attributes in the runtime's own types.
#pragma once

#include <onnx/onnx_pb.h>

#include <string>

#include "runtime/operator.h"
#include "runtime/tensor.h"

namespace ns_qim::runtime {

// Keeps every integer type at its own width and converts every floating type to FLOAT. Throws
// Unsupported for strings, complex numbers, data held in another file, and data that does not fill
// the extents.
Tensor ReadTensor(const onnx::TensorProto& proto);

// Throws Unsupported for graphs and sparse tensors, which no supported operator takes.
Attribute ReadAttribute(const onnx::AttributeProto& proto);

}  // namespace ns_qim::runtime
