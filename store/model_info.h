// What a network needs to know about its model. The records own nothing: every pointer in them
// refers to memory of the ModelZoo that filled them.
#pragma once

#include <cstdint>
#include <string>

#include "qimFramework.h"

namespace ns_qim {

class NetDescriptor;

struct CpuModelInfo {
  std::string name;
  std::string version;  // The oldest download that is accepted; empty for the resources only.
  NetDescriptor* graph = nullptr;
  // The count is in elements of the type, which tells the engine where the bytes end. A file of
  // floats that is given by its length in bytes must therefore be U8.
  TensorDesc weights{TensorType::F32, nullptr, 0};
  // These two travel with the record; nothing acts on them.
  uint32_t fp32Weights = 1;
  uint8_t flag = 0;
};

struct CoreMlModelInfo {
  std::string name;
  std::string modelPath;  // The compiled-model folder; empty unless its container could be read.
  std::string version;    // The oldest model file that is accepted; empty for an unversioned model.
  TensorDesc netBlob{};
  TensorDesc shapeBlob{};
  TensorDesc milBlob{};
  uint32_t computeUnits = 2;
  uint8_t pixelBufferOutputs = 0;  // Hand image outputs out as pixel buffers, not as bytes.
};

}  // namespace ns_qim
