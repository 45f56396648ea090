/*
 * Gathers what one node's operator asks for while it is prepared, refusing bad requests as they
 * come. The operator reads its attributes and operands, then declares results, scratch, work and
 * held bytes, which all collect in one NodeRequests. Each output starts as UNSET and takes a
 * single declaration, after which its shape can be read back and its layout chosen. BeginClaim
 * then freezes the outputs while layouts, scratch and work stay open, and hands back a copy by
 * which a declined claim can be undone.
 */
#include "runtime/node_context.h"

#include <limits>
#include <string>

#include "runtime/limits.h"

namespace ns_qim::runtime {
namespace {

std::string Numbered(const char* what, size_t index) { return what + std::to_string(index); }

bool IsRankThreeOrMore(const Shape& shape) { return shape.size() >= 3; }

}  // namespace

NodeContext::NodeContext(const GraphNode& node, int opset, std::vector<const ValueInfo*> inputs)
    : node(node), opset(opset), inputs(std::move(inputs)) {
  requests.outputs.resize(node.outputs.size());
  // The parameter of the same name has been moved from by now, so the size must come from the
  // member.
  requests.inputLayouts.resize(this->inputs.size(), Layout::ROW_MAJOR);
}

const Attribute* NodeContext::FindAttribute(std::string_view name) const {
  for (const auto& [key, attribute] : node.attributes) {
    if (key == name) return &attribute;
  }
  return nullptr;
}

// An operand left out in the middle (null) and one past the end of the list look the same to an
// operator.
bool NodeContext::HasInput(size_t index) const {
  return index < inputs.size() && inputs[index] != nullptr;
}

const ValueInfo& NodeContext::Input(size_t index) const {
  if (!HasInput(index)) Refuse(Numbered("a value is needed for input ", index));
  return *inputs[index];
}

void NodeContext::CheckShape(const Shape& shape, DataType type) {
  if (shape.size() > static_cast<size_t>(kMaxRank)) {
    Refuse("a result would have more than " + std::to_string(kMaxRank) + " dimensions");
  }
  // An extent of 0 does not lift the bound on the others: strides and counts of an empty value
  // are products of its extents too.
  int64_t count = 1;
  // The limit is divided by each extent rather than the count multiplied first, so the product
  // cannot overflow. Were the limit 100 elements, {0, 20, 6} would be refused although it is
  // empty: the 0 is skipped, the count reaches 20, and 20 exceeds 100 / 6 = 16.
  const int64_t limit = kMaxTensorBytes / static_cast<int64_t>(ElementSize(type));
  for (const int64_t extent : shape) {
    if (extent < 0) Refuse("a result would have a negative extent");
    if (extent == 0) continue;
    if (count > limit / extent) {
      Refuse("a result would hold more than " + std::to_string(kMaxTensorBytes >> 20) + " MiB");
    }
    count *= extent;
  }
}

OutputDeclaration& NodeContext::Declare(size_t index, OutputDeclaration::Kind kind) {
  if (claiming) Refuse("a claim may not declare outputs");
  if (index >= requests.outputs.size()) Refuse(Numbered("the node has no output ", index));
  OutputDeclaration& output = requests.outputs[index];
  if (output.kind != OutputDeclaration::Kind::UNSET)
    Refuse(Numbered("declared twice: output ", index));
  // Starts from a fresh declaration, so a layout set before this call is lost; SetOutputLayout
  // belongs after it.
  output = OutputDeclaration();
  output.kind = kind;
  return output;
}

Shape NodeContext::DeclaredShape(size_t index) const {
  if (index >= requests.outputs.size() ||
      requests.outputs[index].kind == OutputDeclaration::Kind::UNSET) {
    Refuse(Numbered("nothing is declared yet of output ", index));
  }
  return requests.outputs[index].shape;
}

void NodeContext::SetOutput(size_t index, DataType type, Shape shape) {
  CheckShape(shape, type);
  OutputDeclaration& output = Declare(index, OutputDeclaration::Kind::COMPUTED);
  output.type = type;
  output.shape = std::move(shape);
}

void NodeContext::SetOutputConstant(size_t index, Tensor value) {
  // Bounding the shape first keeps the byte count computed below from overflowing.
  CheckShape(value.shape, value.type);
  if (value.bytes.size() != static_cast<size_t>(value.Count()) * ElementSize(value.type)) {
    Refuse(Numbered("the values do not fill the shape of output ", index));
  }
  OutputDeclaration& output = Declare(index, OutputDeclaration::Kind::CONSTANT);
  output.type = value.type;
  // The shape is copied before the tensor that holds it is moved away.
  output.shape = value.shape;
  output.constant = std::move(value);
}

void NodeContext::SetOutputAlias(size_t index, size_t input, Shape shape) {
  const ValueInfo& source = Input(input);
  CheckShape(shape, source.type);
  // A view may regroup the elements but not change their number: {2, 3, 4} can be seen as {6, 4},
  // 24 either way.
  if (ElementCount(shape) != ElementCount(source.shape)) {
    Refuse(Numbered("a view of another number of elements than input ", input));
  }
  OutputDeclaration& output = Declare(index, OutputDeclaration::Kind::ALIAS);
  output.type = source.type;
  output.shape = std::move(shape);
  output.input = input;
}

void NodeContext::RequestScratch(size_t bytes) {
  if (bytes > static_cast<size_t>(kMaxTensorBytes)) {
    Refuse("a step would need more than " + std::to_string(kMaxTensorBytes >> 20) +
           " MiB of scratch memory");
  }
  // Requests do not add up, the largest one counts: 100 bytes and then 60 leave 100. A step that
  // needs two buffers at once must ask for their sum.
  requests.scratchBytes = std::max(requests.scratchBytes, bytes);
}

void NodeContext::AddWork(int64_t operations) {
  // Comparing with what remains avoids overflow in the sum, as the work so far stays between 0 and
  // the limit.
  if (operations < 0 || operations > kMaxWorkPerRun - requests.work) {
    Refuse("a step would do more than " + PowerOfTwoText(kMaxWorkPerRun) + " operations in a run");
  }
  requests.work += operations;
}

void NodeContext::HoldBytes(int64_t bytes) {
  // The sum is held against the limit as the step is recorded; here it need only stay finite.
  if (bytes < 0 || bytes > kMaxModelBytes - requests.heldBytes) {
    Refuse("a step would hold more than " + std::to_string(kMaxModelBytes >> 20) + " MiB");
  }
  requests.heldBytes += bytes;
}

void NodeContext::SetInputLayout(size_t index, Layout layout) {
  if (!HasInput(index)) Refuse(Numbered("no value to lay out at input ", index));
  if (layout != Layout::ROW_MAJOR && !IsRankThreeOrMore(inputs[index]->shape)) {
    Refuse(Numbered("channels last needs rank 3 or more at input ", index));
  }
  requests.inputLayouts[index] = layout;
}

void NodeContext::SetOutputLayout(size_t index, Layout layout) {
  if (index >= requests.outputs.size()) Refuse(Numbered("the node has no output ", index));
  OutputDeclaration& output = requests.outputs[index];
  if (layout != Layout::ROW_MAJOR &&
      (output.kind != OutputDeclaration::Kind::COMPUTED || !IsRankThreeOrMore(output.shape))) {
    Refuse(Numbered("channels last needs a computed result of rank 3 or more at output ", index));
  }
  output.layout = layout;
}

void NodeContext::CheckDeclared() const {
  for (size_t i = 0; i < requests.outputs.size(); ++i) {
    if (requests.outputs[i].kind == OutputDeclaration::Kind::UNSET) {
      Refuse(Numbered("the operator did not declare output ", i));
    }
  }
}

// The live requests are kept, so a claim's work adds to the plain operator's and its scratch can
// only raise the earlier figure. Restoring the copy does not reopen the outputs, since the
// claiming flag lies outside it.
NodeRequests NodeContext::BeginClaim() {
  claiming = true;
  return requests;
}

}  // namespace ns_qim::runtime
