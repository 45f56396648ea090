#include "runtime/import_cost.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <array>
#include <limits>
#include <span>

namespace ns_qim::runtime {
namespace {

using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// What the parsed parts take on a 64-bit host, beyond the bytes that they copy from the file. A
// part of two bytes in the file, such as an empty message or string in a repeated field, takes
// tens of bytes once parsed, so a file of millions of them costs many times its size.
constexpr int64_t kHeapBlock = 16;  // The allocator's header of a block of its own.
constexpr int64_t kSlot = 16;       // A pointer in a repeated field, which grows by doubling.
constexpr int64_t kString = 32;     // A string, whose characters beyond 15 take a block.
constexpr int64_t kShortString = 15;
constexpr int64_t kUnknownField = 48;  // A field that the schema does not name, kept aside.
// Protobuf refuses to parse messages nested deeper.
constexpr int kDeepest = 100;

// The schema of the file, from the message types' own sizes and their fields' kinds, without
// protobuf's descriptors: building those takes memory on first use, and a build that runs out of
// it leaves them broken.
enum class Type : uint8_t {
  MODEL,
  OPSET,
  ENTRY,
  TRAINING,
  GRAPH,
  ANNOTATION,
  NODE,
  ATTRIBUTE,
  VALUE_INFO,
  TENSOR,
  SEGMENT,
  SPARSE,
  SHAPE,
  DIMENSION,
  TYPE,
  TYPE_TENSOR,
  SEQUENCE,
  MAP,
  OPTIONAL,
  OPAQUE,
  FUNCTION,
  NONE,
};

// SCALAR: a number inside the message. NUMBERS: repeated numbers, packed or not, each `width`
// bytes once parsed, and as many in the file where `fixed`, else varints. STRING: a string or
// bytes. MESSAGE: a message of type `child`.
enum class Kind : uint8_t { SCALAR, NUMBERS, STRING, MESSAGE };

struct Field {
  int number;
  Kind kind;
  bool repeated = false;
  Type child = Type::NONE;
  int width = 0;
  bool fixed = false;
};

constexpr Field Scalar(int number) { return {number, Kind::SCALAR}; }
constexpr Field Numbers(int number, int width) {
  return {number, Kind::NUMBERS, true, Type::NONE, width};
}
constexpr Field Fixed(int number, int width) {
  return {number, Kind::NUMBERS, true, Type::NONE, width, true};
}
constexpr Field Text(int number, bool repeated = false) { return {number, Kind::STRING, repeated}; }
constexpr Field Child(int number, Type child, bool repeated = false) {
  return {number, Kind::MESSAGE, repeated, child};
}
constexpr bool kRepeated = true;

constexpr Field kModel[] = {Scalar(1),
                            Text(2),
                            Text(3),
                            Text(4),
                            Scalar(5),
                            Text(6),
                            Child(7, Type::GRAPH),
                            Child(8, Type::OPSET, kRepeated),
                            Child(14, Type::ENTRY, kRepeated),
                            Child(20, Type::TRAINING, kRepeated),
                            Child(25, Type::FUNCTION, kRepeated)};
constexpr Field kOpset[] = {Text(1), Scalar(2)};
constexpr Field kEntry[] = {Text(1), Text(2)};
constexpr Field kTraining[] = {Child(1, Type::GRAPH), Child(2, Type::GRAPH),
                               Child(3, Type::ENTRY, kRepeated), Child(4, Type::ENTRY, kRepeated)};
constexpr Field kGraph[] = {
    Child(1, Type::NODE, kRepeated),        Text(2),
    Child(5, Type::TENSOR, kRepeated),      Text(10),
    Child(11, Type::VALUE_INFO, kRepeated), Child(12, Type::VALUE_INFO, kRepeated),
    Child(13, Type::VALUE_INFO, kRepeated), Child(14, Type::ANNOTATION, kRepeated),
    Child(15, Type::SPARSE, kRepeated)};
constexpr Field kAnnotation[] = {Text(1), Child(2, Type::ENTRY, kRepeated)};
constexpr Field kNode[] = {Text(1, kRepeated),
                           Text(2, kRepeated),
                           Text(3),
                           Text(4),
                           Child(5, Type::ATTRIBUTE, kRepeated),
                           Text(6),
                           Text(7)};
constexpr Field kAttribute[] = {Text(1),
                                Scalar(2),
                                Scalar(3),
                                Text(4),
                                Child(5, Type::TENSOR),
                                Child(6, Type::GRAPH),
                                Fixed(7, 4),
                                Numbers(8, 8),
                                Text(9, kRepeated),
                                Child(10, Type::TENSOR, kRepeated),
                                Child(11, Type::GRAPH, kRepeated),
                                Text(13),
                                Child(14, Type::TYPE),
                                Child(15, Type::TYPE, kRepeated),
                                Scalar(20),
                                Text(21),
                                Child(22, Type::SPARSE),
                                Child(23, Type::SPARSE, kRepeated)};
constexpr Field kValueInfo[] = {Text(1), Child(2, Type::TYPE), Text(3)};
constexpr Field kTensor[] = {Numbers(1, 8),
                             Scalar(2),
                             Child(3, Type::SEGMENT),
                             Fixed(4, 4),
                             Numbers(5, 4),
                             Text(6, kRepeated),
                             Numbers(7, 8),
                             Text(8),
                             Text(9),
                             Fixed(10, 8),
                             Numbers(11, 8),
                             Text(12),
                             Child(13, Type::ENTRY, kRepeated),
                             Scalar(14)};
constexpr Field kSegment[] = {Scalar(1), Scalar(2)};
constexpr Field kSparse[] = {Child(1, Type::TENSOR), Child(2, Type::TENSOR), Numbers(3, 8)};
constexpr Field kShape[] = {Child(1, Type::DIMENSION, kRepeated)};
constexpr Field kDimension[] = {Scalar(1), Text(2), Text(3)};
constexpr Field kTypeFields[] = {
    Child(1, Type::TYPE_TENSOR), Child(4, Type::SEQUENCE),    Child(5, Type::MAP),     Text(6),
    Child(7, Type::OPAQUE),      Child(8, Type::TYPE_TENSOR), Child(9, Type::OPTIONAL)};
constexpr Field kTypeTensor[] = {Scalar(1), Child(2, Type::SHAPE)};
constexpr Field kElementType[] = {Child(1, Type::TYPE)};
constexpr Field kMap[] = {Scalar(1), Child(2, Type::TYPE)};
constexpr Field kOpaque[] = {Text(1), Text(2)};
constexpr Field kFunction[] = {Text(1),
                               Text(4, kRepeated),
                               Text(5, kRepeated),
                               Text(6, kRepeated),
                               Child(7, Type::NODE, kRepeated),
                               Text(8),
                               Child(9, Type::OPSET, kRepeated),
                               Text(10)};

struct MessageType {
  int64_t bytes;  // The message itself, in a heap block of its own.
  std::span<const Field> fields;
};

template <class Message>
constexpr MessageType Of(std::span<const Field> fields) {
  return {static_cast<int64_t>(sizeof(Message)) + kHeapBlock, fields};
}

// By Type.
constexpr std::array<MessageType, static_cast<size_t>(Type::NONE)> kTypes = {
    Of<onnx::ModelProto>(kModel),
    Of<onnx::OperatorSetIdProto>(kOpset),
    Of<onnx::StringStringEntryProto>(kEntry),
    Of<onnx::TrainingInfoProto>(kTraining),
    Of<onnx::GraphProto>(kGraph),
    Of<onnx::TensorAnnotation>(kAnnotation),
    Of<onnx::NodeProto>(kNode),
    Of<onnx::AttributeProto>(kAttribute),
    Of<onnx::ValueInfoProto>(kValueInfo),
    Of<onnx::TensorProto>(kTensor),
    Of<onnx::TensorProto_Segment>(kSegment),
    Of<onnx::SparseTensorProto>(kSparse),
    Of<onnx::TensorShapeProto>(kShape),
    Of<onnx::TensorShapeProto_Dimension>(kDimension),
    Of<onnx::TypeProto>(kTypeFields),
    Of<onnx::TypeProto_Tensor>(kTypeTensor),
    Of<onnx::TypeProto_Sequence>(kElementType),
    Of<onnx::TypeProto_Map>(kMap),
    Of<onnx::TypeProto_Optional>(kElementType),
    Of<onnx::TypeProto_Opaque>(kOpaque),
    Of<onnx::FunctionProto>(kFunction),
};

const Field* FindField(Type type, int number) {
  const std::span<const Field> fields = kTypes[static_cast<size_t>(type)].fields;
  const auto found = std::ranges::find(fields, number, &Field::number);
  return found == fields.end() ? nullptr : &*found;
}

class CostWalk {
 public:
  explicit CostWalk(std::span<const uint8_t> bytes) : bytes(bytes) {}

  // Adds what parsing a message of `type` takes, from the stream's position to its limit; false
  // where the bytes are not such a message.
  bool Message(CodedInputStream& input, Type type, int depth) {
    for (uint32_t tag = input.ReadTag(); tag != 0; tag = input.ReadTag()) {
      const int number = WireFormatLite::GetTagFieldNumber(tag);
      const Field* field = FindField(type, number);
      const bool delimited =
          WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
      if (type == Type::GRAPH && delimited) Count(number);
      if (!delimited) {
        parsed += Number(field);
        if (!WireFormatLite::SkipField(&input, tag)) return false;
        continue;
      }
      uint32_t length = 0;
      if (!input.ReadVarint32(&length)) return false;
      if (field && field->kind == Kind::MESSAGE && depth < kDeepest) {
        parsed += kTypes[static_cast<size_t>(field->child)].bytes + (field->repeated ? kSlot : 0);
        const CodedInputStream::Limit limit = input.PushLimit(static_cast<int>(length));
        const bool read = Message(input, field->child, depth + 1);
        input.PopLimit(limit);
        if (!read) return false;
        continue;
      }
      parsed += Delimited(input, field, static_cast<int64_t>(length));
      if (!input.Skip(static_cast<int>(length))) return false;
    }
    return true;
  }

  int64_t parsed = 0;
  int64_t tensors = 0;
  int64_t nodes = 0;

 private:
  // For the structures that the import builds of the graph's parts.
  void Count(int number) {
    if (number == onnx::GraphProto::kNodeFieldNumber) ++nodes;
    if (number == onnx::GraphProto::kInitializerFieldNumber ||
        number == onnx::GraphProto::kSparseInitializerFieldNumber) {
      ++tensors;
    }
  }

  // A number alone: inside its message, or one element of a repeated field.
  static int64_t Number(const Field* field) {
    if (!field) return kUnknownField;
    if (field->kind == Kind::NUMBERS) return 2 * field->width;
    return field->kind == Kind::SCALAR ? 0 : kUnknownField;  // Else not of its declared kind.
  }

  // A string, packed numbers, or a field that the schema does not name.
  int64_t Delimited(const CodedInputStream& input, const Field* field, int64_t size) const {
    if (!field || field->kind == Kind::SCALAR) return kUnknownField + size;
    if (field->kind == Kind::NUMBERS) {
      // A varint of one byte may become eight, and the array grows by doubling.
      const int64_t count = field->fixed ? size / field->width : Varints(input, size);
      return 2 * count * field->width;
    }
    const int64_t characters = size > kShortString ? size + kHeapBlock : 0;
    return kString + characters + (field->repeated ? kSlot : 0);
  }

  // The varints in the next `size` bytes: one ends at each byte below 0x80.
  int64_t Varints(const CodedInputStream& input, int64_t size) const {
    const auto start = std::min(bytes.size(), static_cast<size_t>(input.CurrentPosition()));
    const size_t end = std::min(bytes.size(), start + static_cast<size_t>(size));
    return std::count_if(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                         bytes.begin() + static_cast<std::ptrdiff_t>(end),
                         [](uint8_t byte) { return byte < 0x80; });
  }

  std::span<const uint8_t> bytes;
};

}  // namespace

LoadCost CostOfSplit(int64_t fileBytes, const SplitModel& split) {
  // The file's bytes may be held by the caller. The structure, once complete, is held twice while
  // it is parsed: encoded, and as messages of strings and arrays.
  const auto structure = static_cast<int64_t>(split.structure.size());
  const auto payloads = static_cast<int64_t>(split.payloads.size() * sizeof(Payload));
  return {fileBytes + 2 * structure + payloads + split.initializers * StructureCost::kParsedTensor +
              split.nodes * StructureCost::kParsedNode,
          split.initializers * (StructureCost::kConstant + StructureCost::kValue) +
              split.nodes * (StructureCost::kNode + StructureCost::kValue)};
}

LoadCost CostOfParse(int64_t fileBytes, const SplitModel& split) {
  const std::span bytes(reinterpret_cast<const uint8_t*>(split.structure.data()),
                        split.structure.size());
  const auto structure = static_cast<int64_t>(bytes.size());
  const auto payloads = static_cast<int64_t>(split.payloads.size() * sizeof(Payload));
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return {fileBytes + 2 * structure + payloads, 0};
  }
  CodedInputStream input(bytes.data(), static_cast<int>(bytes.size()));
  input.SetTotalBytesLimit(std::numeric_limits<int>::max());
  CostWalk walk(bytes);
  walk.Message(input, Type::MODEL, 0);
  // The file's bytes may be held by the caller, and the structure stays encoded while it is parsed.
  return {fileBytes + structure + payloads + walk.parsed,
          walk.tensors * (StructureCost::kConstant + StructureCost::kValue) +
              walk.nodes * (StructureCost::kNode + StructureCost::kValue)};
}

}  // namespace ns_qim::runtime
