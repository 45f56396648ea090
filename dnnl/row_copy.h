#pragma once

#include <cstdint>
#include <optional>

#include "dnnl/shapes.h"

namespace ns_qim {

// A copy between two layouts that comes down to evenly spaced rows. Most views and concatenations
// do, and for small ones calling a primitive costs many times the copy.
struct RowCopy {
  // Nothing if the elements, which both sides have the same dimensions of, need more than that.
  static std::optional<RowCopy> Between(const Desc& from, const Desc& to);

  void operator()(const float* from, float* to) const;

  // All in floats.
  int64_t rows = 1;
  int64_t rowLength = 1;
  int64_t fromOffset = 0;
  int64_t fromStride = 0;
  int64_t toOffset = 0;
  int64_t toStride = 0;
};

}  // namespace ns_qim
