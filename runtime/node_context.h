// What an operator sees of one node while it prepares it, and what it declares.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/graph.h"
#include "runtime/limits.h"
#include "runtime/operator.h"

namespace ns_qim::runtime {

struct OutputDeclaration {
  enum class Kind : uint8_t { UNSET, COMPUTED, CONSTANT, ALIAS };
  Kind kind = Kind::UNSET;
  DataType type = DataType::FLOAT;
  Shape shape;
  Tensor constant;   // For CONSTANT.
  size_t input = 0;  // For ALIAS: the operand whose elements it shares.
  Layout layout = Layout::ROW_MAJOR;
};

// What a node asks for once its operator, and a primitive library's claim if any, have prepared it.
struct NodeRequests {
  std::vector<OutputDeclaration> outputs;
  std::vector<Layout> inputLayouts;
  bool layoutFree = false;
  size_t scratchBytes = 0;
  int64_t work = 0;
  int64_t heldBytes = 0;  // Kept by the step itself.
};

class NodeContext final : public PrepareContext {
 public:
  // `inputs` follows the node's operands, null for one left out.
  NodeContext(const GraphNode& node, int opset, std::vector<const ValueInfo*> inputs);

  std::string_view OpType() const override { return node.opType; }
  int Opset() const override { return opset; }
  const Attribute* FindAttribute(std::string_view name) const override;
  size_t InputCount() const override { return inputs.size(); }
  bool HasInput(size_t index) const override;
  const ValueInfo& Input(size_t index) const override;
  size_t OutputCount() const override { return node.outputs.size(); }
  Shape DeclaredShape(size_t index) const override;

  void SetOutput(size_t index, DataType type, Shape shape) override;
  void SetOutputConstant(size_t index, Tensor value) override;
  void SetOutputAlias(size_t index, size_t input, Shape shape) override;
  void RequestScratch(size_t bytes) override;
  void AddWork(int64_t operations) override;
  void HoldBytes(int64_t bytes) override;
  int64_t BytesLeft() const override { return bytesLeft - requests.heldBytes; }
  void SetLayoutFree() override { requests.layoutFree = true; }
  void SetInputLayout(size_t index, Layout layout) override;
  void SetOutputLayout(size_t index, Layout layout) override;

  // Refuses an output that the operator has not declared.
  void CheckDeclared() const;
  // What the model may still hold when the node comes to be prepared.
  void SetBytesLeft(int64_t bytes) { bytesLeft = bytes; }

  // From here on the declarations are fixed: a claim may set layouts, scratch and work, not
  // outputs. Returns what the plain operator asked, for when the claim declines.
  NodeRequests BeginClaim();
  void RestoreRequests(NodeRequests saved) { requests = std::move(saved); }

  const NodeRequests& Requests() const { return requests; }
  NodeRequests& Requests() { return requests; }

 private:
  OutputDeclaration& Declare(size_t index, OutputDeclaration::Kind kind);
  static void CheckShape(const Shape& shape, DataType type);

  const GraphNode& node;
  int opset;
  std::vector<const ValueInfo*> inputs;
  NodeRequests requests;
  bool claiming = false;
  int64_t bytesLeft = kMaxModelBytes;
};

}  // namespace ns_qim::runtime
