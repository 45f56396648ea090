#include "runtime/onnx_payloads.h"

#include <onnx/onnx_pb.h>

#include <cstring>

namespace ns_qim::runtime {
namespace {

// The messages on the way to a tensor that the import reads; every other field is copied whole.
enum class Message : uint8_t { MODEL, GRAPH, NODE, ATTRIBUTE, TENSOR, OTHER };

Message Inner(Message outer, uint64_t field) {
  switch (outer) {
    case Message::MODEL:
      return field == onnx::ModelProto::kGraphFieldNumber ? Message::GRAPH : Message::OTHER;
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

constexpr int kWireVarint = 0;
constexpr int kWireFixed64 = 1;
constexpr int kWireLength = 2;
constexpr int kWireFixed32 = 5;

void AppendVarint(std::string& out, uint64_t value) {
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<char>(value | 0x80));
  out.push_back(static_cast<char>(value));
}

class Splitter {
 public:
  Splitter(std::span<const uint8_t> bytes, SplitModel& split) : bytes(bytes), split(split) {}

  // Rewrites the message in [begin, end) onto `out`.
  bool Rewrite(Message kind, size_t begin, size_t end, std::string& out, int depth) {
    if (depth > kMaxDepth) return false;
    for (size_t at = begin; at < end;) {
      const size_t start = at;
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
          if (!ReadVarint(at, end, length) || length > end - at) return false;
          const size_t first = at;
          at += length;
          if (kind == Message::TENSOR && field == onnx::TensorProto::kRawDataFieldNumber) {
            AppendPayloadNumber(out, tag, first, length);
            continue;
          }
          if (const Message inner = Inner(kind, field); inner != Message::OTHER) {
            std::string rewritten;
            if (!Rewrite(inner, first, at, rewritten, depth + 1)) return false;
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
      if (at > end) return false;
      out.append(reinterpret_cast<const char*>(bytes.data() + start), at - start);
    }
    return true;
  }

 private:
  bool ReadVarint(size_t& at, size_t end, uint64_t& value) const {
    value = 0;
    for (int shift = 0; shift < 64 && at < end; shift += 7) {
      const uint8_t byte = bytes[at++];
      value |= uint64_t{byte & 0x7FU} << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  void AppendPayloadNumber(std::string& out, uint64_t tag, size_t first, size_t length) {
    const auto number = static_cast<uint32_t>(split.payloads.size());
    split.payloads.push_back(bytes.subspan(first, length));
    AppendVarint(out, tag);
    AppendVarint(out, kPayloadNumberBytes);
    char encoded[kPayloadNumberBytes];
    std::memcpy(encoded, &number, sizeof encoded);
    out.append(encoded, sizeof encoded);
  }

  std::span<const uint8_t> bytes;
  SplitModel& split;
};

}  // namespace

std::optional<SplitModel> SplitPayloads(std::span<const uint8_t> bytes) {
  SplitModel split;
  if (!Splitter(bytes, split).Rewrite(Message::MODEL, 0, bytes.size(), split.structure, 0)) {
    return std::nullopt;
  }
  return split;
}

std::optional<std::span<const uint8_t>> FindPayload(const std::string& raw, Payloads payloads) {
  if (raw.size() != kPayloadNumberBytes) return std::nullopt;
  uint32_t number = 0;
  std::memcpy(&number, raw.data(), sizeof number);
  if (number >= payloads.size()) return std::nullopt;
  return payloads[number];
}

}  // namespace ns_qim::runtime
