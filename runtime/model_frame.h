// What a model file must be as a whole before its graph is read: its format's version, the
// operator sets it imports and the functions it brings.
#pragma once

#include <onnx/onnx_pb.h>

#include <string>

namespace ns_qim::runtime {

// Version 3 brought the opset imports that the runtime resolves every operator by; files of a
// later format than the compiled-in message definitions may hold fields that would be skipped.
constexpr int kFirstIrVersion = 3;
constexpr int kLastIrVersion = onnx::Version::IR_VERSION;

bool IsStandardDomain(const std::string& domain);

// Throws Refusal for a version outside [kFirstIrVersion, kLastIrVersion], a domain imported twice,
// a local function of the standard domain or a sparse initializer.
void CheckModelFrame(const onnx::ModelProto& model);

}  // namespace ns_qim::runtime
