#include "runtime/import_cost.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <limits>

namespace ns_qim::runtime {
namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// Field numbers of the model and graph messages.
constexpr int kModelGraph = 7;
constexpr int kGraphNode = 1;
constexpr int kGraphInitializer = 5;
constexpr int kGraphSparseInitializer = 15;
constexpr int kTensorRawData = 9;

struct Counts {
  int64_t tensors = 0;
  int64_t nodes = 0;
  int64_t payloadBytes = 0;  // The raw data of the initializers, which the parse leaves out.
};

// Walks the fields of one message; false where the bytes are not one.
template <class Visit>
bool Fields(CodedInputStream& input, Visit visit) {
  for (uint32_t tag = input.ReadTag(); tag != 0; tag = input.ReadTag()) {
    const int field = WireFormatLite::GetTagFieldNumber(tag);
    if (WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      uint32_t length = 0;
      if (!input.ReadVarint32(&length)) return false;
      if (!visit(field, input, static_cast<int>(length))) return false;
      continue;
    }
    if (!WireFormatLite::SkipField(&input, tag)) return false;
  }
  return true;
}

bool CountTensor(CodedInputStream& input, Counts& counts) {
  return Fields(input, [&](int field, CodedInputStream& in, int length) {
    if (field == kTensorRawData) counts.payloadBytes += length;
    return in.Skip(length);
  });
}

bool CountGraph(CodedInputStream& input, Counts& counts) {
  return Fields(input, [&](int field, CodedInputStream& in, int length) {
    if (field == kGraphNode) ++counts.nodes;
    if (field == kGraphSparseInitializer) ++counts.tensors;
    if (field != kGraphInitializer) return in.Skip(length);
    ++counts.tensors;
    const CodedInputStream::Limit limit = in.PushLimit(length);
    const bool read = CountTensor(in, counts);
    in.PopLimit(limit);
    return read;
  });
}

}  // namespace

LoadCost EstimateLoadCost(std::span<const uint8_t> bytes) {
  const auto size = static_cast<int64_t>(bytes.size());
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return {size, 0};
  CodedInputStream input(bytes.data(), static_cast<int>(bytes.size()));
  input.SetTotalBytesLimit(std::numeric_limits<int>::max());
  Counts counts;
  Fields(input, [&](int field, CodedInputStream& in, int length) {
    if (field != kModelGraph) return in.Skip(length);
    const CodedInputStream::Limit limit = in.PushLimit(length);
    const bool read = CountGraph(in, counts);
    in.PopLimit(limit);
    return read;
  });
  // Beside the file, its structure without the initializers' raw data is held twice while it is
  // parsed: encoded, and as messages of strings and arrays.
  const int64_t structure = size - counts.payloadBytes;
  return {size + 2 * structure + counts.tensors * StructureCost::kParsedTensor +
              counts.nodes * StructureCost::kParsedNode,
          counts.tensors * (StructureCost::kConstant + StructureCost::kValue) +
              counts.nodes * (StructureCost::kNode + StructureCost::kValue)};
}

}  // namespace ns_qim::runtime
