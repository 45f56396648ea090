/*
 * Turns single XML elements of an IR description into checked numbers, lists, shapes, connections
 * and constant ranges. Integers pass through ParseInt, and what fails a check throws through
 * RequireIr instead of returning an error. An IrConstant only notes type, offset and size; BytesIn
 * checks them against the blob, and ReadIrConstData goes through it before it converts the values
 * to float.
 */
#include "graph/loaders/ir_elements.h"

#include <cstring>
#include <limits>
#include <string_view>

#include "platform/half_float.h"
#include "store/utilities.h"

namespace ns_qim {
namespace {

// The format identifies a port by id * 100 + port, as a 32-bit number.
constexpr int32_t kMaxPort = 99;
// This comes to 21474835: with port 99 it makes 2147483599, which fits, while the next id would
// make 2147483699, past the maximum of 2147483647.
constexpr int32_t kMaxId = (std::numeric_limits<int32_t>::max() - kMaxPort) / (kMaxPort + 1);

// Of a name, which every reader of its blob copies, and of a list, which is split into strings.
constexpr size_t kMaxTextLength = 1024;

int32_t ParseInt32(const std::string& text) {
  const int64_t value = ParseInt(text);
  RequireIr(std::in_range<int32_t>(value));
  return static_cast<int32_t>(value);
}

int32_t ReadIndex(pugi::xml_node element, const char* attribute, int32_t max) {
  const int32_t value = ParseInt32(element.attribute(attribute).value());
  RequireIr(value >= 0 && value <= max);
  return value;
}

// A missing port is a null node without children, so its shape is empty and fails a minRank of 1
// or more. The check is what lets a caller index the first minRank dimensions without testing
// again.
Shape ReadShape(pugi::xml_node port, size_t minRank) {
  Shape shape;
  for (const pugi::xml_node dim : port.children("dim")) {
    shape.push_back(ParseInt32(dim.text().get()));
  }
  RequireIr(shape.size() >= minRank);
  return shape;
}

size_t ElementSizeOf(std::string_view type) {
  if (type == "f32") return sizeof(float);
  return type == "f16" ? sizeof(uint16_t) : 0;
}

}  // namespace

std::vector<int32_t> ParseIntList(const std::string& text) {
  RequireIr(text.size() <= kMaxTextLength);
  std::vector<int32_t> list;
  for (const std::string& piece : SplitString(text, ',')) list.push_back(ParseInt32(piece));
  return list;
}

std::vector<pugi::xml_node> ChildElements(pugi::xml_node parent) {
  std::vector<pugi::xml_node> elements;
  for (const pugi::xml_node child : parent.children()) {
    // Text between the elements would otherwise count as a port or a layer and shift the
    // numbering.
    if (child.type() == pugi::node_element) elements.push_back(child);
  }
  return elements;
}

IrLayer::IrLayer(pugi::xml_node element)
    : id(ReadIndex(element, "id", kMaxId)),
      name(element.attribute("name").value()),
      type(element.attribute("type").value()),
      element(element),
      inputPorts(ChildElements(element.child("input"))) {
  RequireIr(name.size() <= kMaxTextLength);
}

Shape IrLayer::InputShape(size_t port, size_t minRank) const {
  // Also catches LastInputShape on a layer without inputs, whose InputCount() - 1 wraps to the
  // largest size_t.
  RequireIr(port < inputPorts.size());
  return ReadShape(inputPorts[port], minRank);
}

Shape IrLayer::OutputShape(size_t minRank) const {
  return ReadShape(element.child("output").child("port"), minRank);
}

int32_t IrLayer::Int(const char* parameter) const {
  return ParseInt32(Data().attribute(parameter).value());
}

std::vector<int32_t> IrLayer::IntList(const char* parameter) const {
  return ParseIntList(Data().attribute(parameter).value());
}

IrEdges ReadIrEdges(pugi::xml_node edges) {
  IrEdges table;
  for (const pugi::xml_node edge : ChildElements(edges)) {
    // The source port is only checked: every layer has one output.
    ReadIndex(edge, "from-port", kMaxPort);
    table.try_emplace({ReadIndex(edge, "to-layer", kMaxId), ReadIndex(edge, "to-port", kMaxPort)},
                      ReadIndex(edge, "from-layer", kMaxId));
  }
  return table;
}

IrConstant::IrConstant(pugi::xml_node data)
    : elementSize(ElementSizeOf(data.attribute("element_type").value())),
      offset(ParseInt(data.attribute("offset").value())),
      size(ParseInt(data.attribute("size").value())) {}

std::span<const uint8_t> IrConstant::BytesIn(std::span<const uint8_t> blob) const {
  if (elementSize == 0) return {};
  RequireIr(offset >= 0 && size >= 0);
  const auto start = static_cast<size_t>(offset);
  // Drops a partial value at the end: 10 bytes of f32 give 10 / 4 * 4 = 8. The early return above
  // keeps this from dividing by zero.
  const size_t length = static_cast<size_t>(size) / elementSize * elementSize;
  // Subtracts instead of adding start and length, so that no sum can overflow; the first test
  // keeps the subtraction from wrapping.
  RequireIr(start <= blob.size() && length <= blob.size() - start);
  return blob.subspan(start, length);
}

void ReadIrConstData(const IrConstant& constant, std::span<const uint8_t> blob,
                     std::vector<float>& values) {
  const std::span<const uint8_t> bytes = constant.BytesIn(blob);
  // An unsupported type ends here too, before its element size of 0 becomes a divisor.
  if (bytes.empty()) return;
  const size_t count = bytes.size() / constant.elementSize;
  values.resize(values.size() + count);
  // Taken after the resize, which may move the storage.
  const std::span<float> added = std::span(values).last(count);

  // An offset need not be aligned, hence the copies.
  if (constant.elementSize == sizeof(float)) {
    std::memcpy(added.data(), bytes.data(), bytes.size());
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    uint16_t half;
    std::memcpy(&half, &bytes[i * sizeof half], sizeof half);
    added[i] = HalfToFloat(half);
  }
}

}  // namespace ns_qim
