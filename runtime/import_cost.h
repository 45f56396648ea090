// What a graph's own structures cost on the heap while it loads, beyond its tensors' bytes: the
// parsed file, the imported graph and the prepared values. A file of millions of tiny parts
// costs far more than its bytes, so these count against the model's memory limit as well.
#pragma once

#include <cstdint>

#include "runtime/onnx_payloads.h"

namespace ns_qim::runtime {

// Bytes, from the sizes of the types and their heap blocks on a 64-bit host, checked against the
// resident memory of parsed files and of loads of a million one-float constants (a parsed one
// takes 360 bytes with its 21 encoded ones; the load peaks at 607 MiB).
struct StructureCost {
  // A tensor of the parsed file, apart from its encoded bytes, which it holds once more.
  static constexpr int64_t kParsedTensor = 340;
  // A node of the parsed file, apart from its encoded bytes.
  static constexpr int64_t kParsedNode = 200;
  // A constant in the graph and in the preparation, apart from its elements.
  static constexpr int64_t kConstant = 300;
  // A node in the graph, apart from its values.
  static constexpr int64_t kNode = 200;
  // A value: its name, its number in the table of names, and its entry in the preparation.
  static constexpr int64_t kValue = 120;
};

struct LoadCost {
  int64_t parsed = 0;    // The file's bytes, and its structure encoded and parsed.
  int64_t imported = 0;  // The least that the import will add: the structures of every part.
};

// Found from the counts of the split model's tensors and nodes, before its structure is parsed.
// While the split goes on, its structure is not yet complete, and the cost is the least that the
// finished split can have, which grows with each part.
LoadCost CostOfSplit(int64_t fileBytes, const SplitModel& split);

// Found once the split is complete, by walking its structure's fields with the schema without
// parsing them: every part of every message counts, at what its parsed form takes, so that a file
// of millions of tiny parts costs what its parse would take.
LoadCost CostOfParse(int64_t fileBytes, const SplitModel& split);

}  // namespace ns_qim::runtime
