// What a model file must be as a whole before its graph is read: its format's version, the
// operator sets it imports and the functions it brings.
#pragma once

#include <onnx/onnx_pb.h>

#include <string>

namespace ns_qim::runtime {

// Version 3 brought the opset imports that the runtime resolves every operator by. Versions 9 and
// 10 came after the compiled-in message definitions: their files are read where they hold none
// of the fields that those versions added but notes (CheckModelFrame).
constexpr int kFirstIrVersion = 3;
constexpr int kLastIrVersion = 10;
static_assert(onnx::Version::IR_VERSION <= kLastIrVersion);

bool IsStandardDomain(const std::string& domain);

// Throws Refusal for a version outside [kFirstIrVersion, kLastIrVersion], a field that the
// compiled-in definitions lack and that is no note, a domain imported twice, a local function of
// the standard domain or a sparse initializer.
void CheckModelFrame(const onnx::ModelProto& model);

}  // namespace ns_qim::runtime
