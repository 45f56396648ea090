// The elements of an IR XML description, each read on its own. What does not make sense throws
// MalformedIr, which ParseIrXml turns into a result code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <pugixml.hpp>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "graph/layer.h"

namespace ns_qim {

struct MalformedIr : std::exception {};

inline void RequireIr(bool condition) {
  if (!condition) throw MalformedIr();
}

// "1,2" gives {1, 2}. A piece without digits is 0, so the list is never empty.
std::vector<int32_t> ParseIntList(const std::string& text);

// The children that are elements, whatever their names.
std::vector<pugi::xml_node> ChildElements(pugi::xml_node parent);

// One child of "layers". Input ports count from 0 in document order.
class IrLayer {
 public:
  explicit IrLayer(pugi::xml_node element);

  // The name up to its first slash.
  std::string CutName() const { return name.substr(0, name.find('/')); }

  size_t InputCount() const { return inputPorts.size(); }
  Shape InputShape(size_t port, size_t minRank = 1) const;
  Shape LastInputShape(size_t minRank) const { return InputShape(InputCount() - 1, minRank); }
  Shape OutputShape(size_t minRank = 1) const;

  // The parameters are the attributes of this child.
  pugi::xml_node Data() const { return element.child("data"); }
  int32_t Int(const char* parameter) const;
  std::vector<int32_t> IntList(const char* parameter) const;

  int32_t id;
  std::string name;
  std::string type;

 private:
  pugi::xml_node element;
  std::vector<pugi::xml_node> inputPorts;
};

// From a layer's id and one of its input ports to the id of the layer that feeds it.
using IrEdges = std::map<std::pair<int32_t, int32_t>, int32_t>;

// Of two connections into one port the first holds.
IrEdges ReadIrEdges(pugi::xml_node edges);

// Where the values of a "Const" layer lie in the weights blob.
struct IrConstant {
  explicit IrConstant(pugi::xml_node data);

  // The bytes of its whole values; none when they are neither f32 nor f16.
  std::span<const uint8_t> BytesIn(std::span<const uint8_t> blob) const;

  size_t elementSize;  // 4 for f32, 2 for f16, otherwise 0.
  int64_t offset;
  int64_t size;
};

// Appends the constant's values.
void ReadIrConstData(const IrConstant& constant, std::span<const uint8_t> blob,
                     std::vector<float>& values);

}  // namespace ns_qim
