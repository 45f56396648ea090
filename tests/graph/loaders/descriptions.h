// Writes the model descriptions that the loaders read.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "qimFramework.h"
#include "tests/graph/loaders/reference_net.h"
#include "tests/support/sandbox.h"

namespace ns_qim::test {

struct Description {
  Bytes Container() const { return MakeContainer(type, BytesOf(text), weights); }
  // With `to` in the place of the first `from`, which has to occur.
  Description Edited(const std::string& from, const std::string& to) const;

  ModelFileType type;
  std::string text;
  Bytes weights;
};

// IR XML, layer by layer. Ids count from 0.
class IrDocument {
 public:
  explicit IrDocument(TensorType precision = TensorType::F32) : precision(precision) {}

  // Returns the id. `data` is the text of the parameter attributes.
  int Add(const std::string& type, const std::string& name, const std::vector<int>& inputs,
          const Shape& shape, const std::string& data = "");
  int Const(const Shape& shape, std::span<const float> values);
  Description Finish() const;

 private:
  TensorType precision;
  std::vector<Shape> shapes;
  std::string layers;
  std::string edges;
  Bytes blob;
};

// Both throw for a layer that the format cannot express.
Description DescribeAsIr(const ReferenceNet& net, std::span<const float> weights,
                         TensorType precision);
// Each chunk of f16 weights is followed by `filler` bytes.
Description DescribeAsYaml(const ReferenceNet& net, std::span<const float> weights,
                           TensorType precision, size_t filler = 0);

}  // namespace ns_qim::test
