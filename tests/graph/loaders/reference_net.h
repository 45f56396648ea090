#pragma once

#include <map>
#include <string>
#include <vector>

#include "graph/net_descriptor.h"

namespace ns_qim::test {

// A network made without any loader, for the plain evaluator to run and for a test to write out as
// a description. Nothing in it is fused or works in place. Each step returns the name of its blob.
class ReferenceNet {
 public:
  using Blob = std::string;

  Blob Input(const std::string& name, const Shape& shape);
  void Output(const std::string& name, const Blob& blob);

  Blob Conv(const Blob& in, int32_t channels, const Conv2dParams& params);
  Blob Activate(const Blob& in, ActivationType type);
  Blob Pool(const Blob& in, const PoolingParams& params);
  Blob PoolPlane(const Blob& in, PoolingType type);
  Blob Sum(const std::vector<Blob>& terms);
  Blob Concat(const std::vector<Blob>& parts, uint32_t axis = 1);
  Blob Flatten(const Blob& in);
  Blob Dense(const Blob& in, int32_t channels, bool hasBias);

  const Shape& ShapeOf(const Blob& blob) const { return shapes.at(blob); }
  // Seeded, and exact in half precision too.
  std::vector<float> Weights(uint32_t seed = 1) const;

  NetDescriptor graph;

 private:
  template <typename Kind, typename... Args>
  Blob Append(const Shape& shape, const Args&... args);

  std::map<Blob, Shape> shapes;
};

}  // namespace ns_qim::test
