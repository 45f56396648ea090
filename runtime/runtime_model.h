// The compiled models that LoadCompiledModel returns, from the bytes of their two files.
#pragma once

#include <cstdint>
#include <span>

#include "platform/compiled_model.h"
#include "runtime/preparation.h"

namespace ns_qim {

// Reads, checks and prepares the ONNX graph against its feature description. A refusal says why.
LoadedModel LoadRuntimeModel(std::span<const uint8_t> onnx, std::span<const uint8_t> features,
                             const runtime::OperatorSet& operators = runtime::BuiltInOperators());

}  // namespace ns_qim
