/*
 * Walks an encoded model field by field and writes a smaller encoding in which a tensor's raw data
 * is swapped for a four-byte index into a list of offsets and lengths. SplitPayloads starts a
 * Splitter on the outermost message; Rewrite calls itself for the messages that Inner names and
 * copies other fields byte for byte. Every level reads through the same BlockReader, with offsets
 * counted from the start of the model. The caller's check runs during the walk and may end it by
 * throwing. After the parse, Payloads::Find turns an index back into the place of the data.
 */
#include "runtime/onnx_payloads.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cstring>

namespace ns_qim::runtime {
namespace {

// The messages on the way to a tensor that the import reads; every other field is copied whole.
enum class Message : uint8_t { MODEL, GRAPH, FUNCTION, NODE, ATTRIBUTE, TENSOR, OTHER };

// OTHER means that the field is copied unopened, so raw data inside it stays inline. ATTRIBUTE
// leads back to GRAPH, which is how subgraphs are reached.
Message Inner(Message outer, uint64_t field) {
  switch (outer) {
    case Message::MODEL:
      if (field == onnx::ModelProto::kFunctionsFieldNumber) return Message::FUNCTION;
      return field == onnx::ModelProto::kGraphFieldNumber ? Message::GRAPH : Message::OTHER;
    case Message::FUNCTION:
      return field == onnx::FunctionProto::kNodeFieldNumber ? Message::NODE : Message::OTHER;
    case Message::GRAPH:
      if (field == onnx::GraphProto::kNodeFieldNumber) return Message::NODE;
      return field == onnx::GraphProto::kInitializerFieldNumber ? Message::TENSOR : Message::OTHER;
    case Message::NODE:
      return field == onnx::NodeProto::kAttributeFieldNumber ? Message::ATTRIBUTE : Message::OTHER;
    case Message::ATTRIBUTE:
      if (field == onnx::AttributeProto::kTFieldNumber) return Message::TENSOR;
      return field == onnx::AttributeProto::kGFieldNumber ? Message::GRAPH : Message::OTHER;
    default:
      return Message::OTHER;
  }
}

// The nesting at which a parse of the messages gives up, as the protocol buffers' default.
constexpr int kMaxDepth = 100;

// The low three bits of a tag; the rest is the field number. Tag 74 is field 9 (74 >> 3) with wire
// type 2 (74 & 7).
constexpr int kWireVarint = 0;
constexpr int kWireFixed64 = 1;
constexpr int kWireLength = 2;
constexpr int kWireFixed32 = 5;

// Bytes read at once from a file: what lies between the payloads is read in blocks of this.
constexpr size_t kBlockBytes = size_t{64} << 10;

// Seven bits a byte, lowest first, the high bit set on all but the last: 300 becomes 0xAC 0x02.
void AppendVarint(std::string& out, uint64_t value) {
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>(value | 0x80));
  out.push_back(static_cast<char>(value));
}

// Reads the model's bytes through one block, so that the payloads it skips are never read.
class BlockReader {
 public:
  explicit BlockReader(const ModelBytes& bytes) : bytes(bytes), block(kBlockBytes) {}

  bool Byte(uint64_t at, uint8_t& byte) {
    if (!Holds(at) && !Fill(at)) return false;
    byte = block[at - first];
    return true;
  }

  // Appends the bytes in [from, to).
  bool Append(uint64_t from, uint64_t to, std::string& out) {
    while (from < to) {
      if (!Holds(from) && !Fill(from)) return false;
      const uint64_t end = std::min(to, first + held);
      out.append(reinterpret_cast<const char*>(block.data() + (from - first)), end - from);
      from = end;
    }
    return true;
  }

 private:
  // Positions go back as well as forward: a field is copied from its tag after its length was
  // read, perhaps from a later block. Testing `first` also keeps the unsigned subtraction from
  // wrapping.
  bool Holds(uint64_t at) const { return at >= first && at - first < held; }

  // The block starts at the byte asked for and is shorter at the end: of 100,000 bytes, a fill at
  // 65,536 holds 34,464. It holds at least one byte, so Append always advances.
  bool Fill(uint64_t at) {
    if (at >= bytes.Size()) return false;
    first = at;
    held = static_cast<size_t>(std::min<uint64_t>(block.size(), bytes.Size() - at));
    return bytes.Read(first, std::span(block).first(held));
  }

  const ModelBytes& bytes;
  std::vector<uint8_t> block;
  uint64_t first = 0;
  size_t held = 0;
};

class Splitter {
 public:
  Splitter(const ModelBytes& bytes, SplitModel& split,
           const std::function<void(const SplitModel&)>& check)
      : reader(bytes), split(split), check(check) {}

  // Rewrites the message in [begin, end) onto `out`.
  bool Rewrite(Message kind, uint64_t begin, uint64_t end, std::string& out, int depth) {
    // The model is at depth 0, its graph at 1, a node at 2, an attribute at 3 and a subgraph at 4.
    // Messages copied whole are not counted.
    if (depth > kMaxDepth) return false;
    for (uint64_t at = begin; at < end;) {
      const uint64_t start = at;
      uint64_t tag = 0;
      if (!ReadVarint(at, end, tag)) return false;
      const uint64_t field = tag >> 3;
      const auto wire = static_cast<int>(tag & 7);
      if (field == 0) return false;
      uint64_t skipped = 0;
      switch (wire) {
        case kWireVarint:
          if (!ReadVarint(at, end, skipped)) return false;
          break;
        case kWireFixed64:
          at += 8;
          break;
        case kWireFixed32:
          at += 4;
          break;
        case kWireLength: {
          uint64_t length = 0;
          // Compared with what remains, so that a huge length cannot wrap `at` around.
          if (!ReadVarint(at, end, length) || length > end - at) return false;
          const uint64_t contents = at;
          at += length;
          Count(kind, field);
          if (kind == Message::TENSOR && field == onnx::TensorProto::kRawDataFieldNumber) {
            AppendPayloadNumber(out, tag, {contents, length});
            continue;
          }
          if (const Message inner = Inner(kind, field); inner != Message::OTHER) {
            // The length goes before the contents and is known only once they are rewritten. Raw
            // data of 1000 bytes under a one-byte tag shrinks from 1003 bytes to 6, and every
            // enclosing length shrinks with it.
            std::string rewritten;
            if (!Rewrite(inner, contents, at, rewritten, depth + 1)) return false;
            AppendVarint(out, tag);
            AppendVarint(out, rewritten.size());
            out += rewritten;
            continue;
          }
          break;
        }
        default:  // Groups, which no message of the format has.
          return false;
      }
      // The fixed widths above move `at` unchecked; a field cut short by the end of its message is
      // caught here.
      if (at > end || !reader.Append(start, at, out)) return false;
    }
    return true;
  }

 private:
  // Fails where the message ends inside the number or a tenth byte still asks for another.
  bool ReadVarint(uint64_t& at, uint64_t end, uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64 && at < end; shift += 7) {
      uint8_t byte = 0;
      if (!reader.Byte(at++, byte)) return false;
      value |= uint64_t{byte & 0x7FU} << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  // Runs before the field's contents are read, so a check that throws spares that work. At that
  // point the counts are current, but `structure` lacks the messages still being rewritten.
  void Count(Message kind, uint64_t field) {
    if (kind == Message::FUNCTION && field == onnx::FunctionProto::kNodeFieldNumber) {
      ++split.nodes;
      check(split);
      return;
    }
    if (kind != Message::GRAPH) return;
    if (field == onnx::GraphProto::kNodeFieldNumber) ++split.nodes;
    if (field == onnx::GraphProto::kInitializerFieldNumber ||
        field == onnx::GraphProto::kSparseInitializerFieldNumber) {
      ++split.initializers;
    }
    check(split);
  }

  // The tag is kept, so the parser still finds raw data in the tensor, now four bytes long.
  void AppendPayloadNumber(std::string& out, uint64_t tag, Payload payload) {
    const auto number = static_cast<uint32_t>(split.payloads.size());
    split.payloads.push_back(payload);
    AppendVarint(out, tag);
    AppendVarint(out, kPayloadNumberBytes);
    char encoded[kPayloadNumberBytes];
    std::memcpy(encoded, &number, sizeof encoded);
    out.append(encoded, sizeof encoded);
    check(split);
  }

  BlockReader reader;
  SplitModel& split;
  const std::function<void(const SplitModel&)>& check;
};

}  // namespace

// The offset is tested first so that the subtraction cannot wrap. An empty read at the very end
// succeeds.
bool BytesInMemory::Read(uint64_t offset, std::span<uint8_t> into) const {
  if (offset > bytes.size() || into.size() > bytes.size() - offset) return false;
  if (!into.empty()) std::memcpy(into.data(), bytes.data() + offset, into.size());
  return true;
}

std::optional<SplitModel> SplitPayloads(const ModelBytes& bytes,
                                        const std::function<void(const SplitModel&)>& check) {
  SplitModel split;
  // No bytes at all make a valid, empty message: the split succeeds with nothing in it.
  if (!Splitter(bytes, split, check).Rewrite(Message::MODEL, 0, bytes.Size(), split.structure, 0)) {
    return std::nullopt;
  }
  check(split);
  return split;
}

// Goes by length and range alone, so it suits only raw data that the split replaced. With three
// payloads, 0 to 2 are found and 3 gives nullopt.
std::optional<Payload> Payloads::Find(const std::string& raw) const {
  if (raw.size() != kPayloadNumberBytes) return std::nullopt;
  uint32_t number = 0;
  std::memcpy(&number, raw.data(), sizeof number);
  if (number >= list.size()) return std::nullopt;
  return list[number];
}

}  // namespace ns_qim::runtime
