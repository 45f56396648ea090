// What a graph's own structures cost on the heap while it loads, beyond its tensors' bytes: the
// parsed file, the imported graph and the prepared values. A file of millions of tiny parts
// costs far more than its bytes, so these count against the model's memory limit as well.
#pragma once

#include <cstdint>
#include <span>

namespace ns_qim::runtime {

// Bytes, from the sizes of the types and their heap blocks on a 64-bit host, checked against the
// resident memory of loads of a million one-float constants (the load peaks at 607 MiB).
struct StructureCost {
  // A constant in the graph and in the preparation, apart from its elements.
  static constexpr int64_t kConstant = 300;
  // A node in the graph, apart from its values.
  static constexpr int64_t kNode = 200;
  // A value: its name, its number in the table of names, and its entry in the preparation.
  static constexpr int64_t kValue = 120;
};

struct LoadCost {
  int64_t parsed = 0;    // The file's bytes and their parsed messages.
  int64_t imported = 0;  // The least that the import will add: the structures of every part.
};

// Found by walking the file's fields with the schema, without parsing it: every part of every
// message counts, at what its parsed form takes, so that a file of millions of tiny parts costs
// what its parse would take. What is not a readable model costs what was walked of it.
LoadCost EstimateLoadCost(std::span<const uint8_t> bytes);

}  // namespace ns_qim::runtime
