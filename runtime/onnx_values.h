// ONNX's tensors and attributes in the runtime's own types.
#pragma once

#include <onnx/onnx_pb.h>

#include <string>

#include "runtime/onnx_payloads.h"
#include "runtime/operator.h"
#include "runtime/tensor.h"

namespace ns_qim::runtime {

// Keeps every integer type at its own width and converts every floating type to FLOAT. Raw data
// is the number of one of `payloads` (see SplitPayloads). Throws Unsupported for strings, complex
// numbers, data held in another file, and data that does not fill the extents.
Tensor ReadTensor(const onnx::TensorProto& proto, const Payloads& payloads);

// Throws Unsupported for graphs and sparse tensors, which no supported operator takes.
Attribute ReadAttribute(const onnx::AttributeProto& proto, const Payloads& payloads);

}  // namespace ns_qim::runtime
