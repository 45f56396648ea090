#pragma once

#include <cstddef>
#include <limits>

#include "engine/mkl/mkl_shapes.h"

namespace ns_qim {

// Storage that has no address while the graph is being built: where it goes is decided at the end,
// when it is known which steps use it.
struct MKLBuffer {
  size_t bytes = 0;
  size_t firstStep = std::numeric_limits<size_t>::max();
  size_t lastStep = 0;
  // Holds its values from one run to the next, and so shares its place with nothing.
  bool persistent = false;
  float* data = nullptr;
};

// A tensor: a layout over a buffer of the context. Blobs share a buffer after a reshape, an
// activation in place or a fused sum.
struct MKLBlob {
  // The part that starts at `offsets` and measures `dims`; see HasPart.
  MKLBlob Part(const Dims& dims, const Dims& offsets) const {
    return {desc.submemory_desc(dims, offsets), buffer};
  }

  Desc desc;
  MKLBuffer* buffer = nullptr;
  int64_t start = 0;  // In floats; for the arguments of a primitive only.
};

}  // namespace ns_qim
