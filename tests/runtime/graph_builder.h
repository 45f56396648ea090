// Small ONNX models written in C++, for the runtime's own tests.
#pragma once

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/feature_description.h"

namespace ns_qim::test {

class GraphBuilder {
 public:
  explicit GraphBuilder(int opset = 13);

  // Both declare a graph value of floats and its feature; kind is as the description names it.
  void Input(const std::string& name, const std::vector<int64_t>& shape,
             const std::string& kind = "array");
  void Output(const std::string& name, const std::vector<int64_t>& shape,
              const std::string& kind = "array");
  // Float values of the shape, held in the typed field.
  void Constant(const std::string& name, const std::vector<int64_t>& shape,
                const std::vector<float>& values);
  onnx::NodeProto& Node(const std::string& opType, std::initializer_list<std::string> inputs,
                        std::initializer_list<std::string> outputs, const std::string& name = "");

  std::vector<uint8_t> Onnx() const;
  std::vector<uint8_t> Features() const;
  ModelDescription Description() const;

  onnx::ModelProto model;
  std::string featureInputs;
  std::string featureOutputs;
};

void SetInts(onnx::NodeProto& node, const std::string& name, const std::vector<int64_t>& values);
void SetInt(onnx::NodeProto& node, const std::string& name, int64_t value);

// Gives the node a subgraph under `name` of one node, `opType` of `inputs`, whose result is the
// subgraph's only output.
void SetBranch(onnx::NodeProto& node, const std::string& name, const std::string& opType,
               std::initializer_list<std::string> inputs);

}  // namespace ns_qim::test
