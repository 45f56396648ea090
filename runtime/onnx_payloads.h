// A model file's tensor elements, kept apart from the messages that describe them. Parsing a
// file whole copies every weight into the parsed messages, which the import then copies once more
// into the runtime's tensors; split first, the weights are read once, straight into the tensors,
// and a file need never be held whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ns_qim::runtime {

// The bytes of a model, in memory or in a file.
class ModelBytes {
 public:
  virtual ~ModelBytes() = default;
  virtual uint64_t Size() const = 0;
  // Fills `into` from `offset`; false where they cannot be read.
  virtual bool Read(uint64_t offset, std::span<uint8_t> into) const = 0;
};

class BytesInMemory final : public ModelBytes {
 public:
  explicit BytesInMemory(std::span<const uint8_t> bytes) : bytes(bytes) {}
  uint64_t Size() const override { return bytes.size(); }
  bool Read(uint64_t offset, std::span<uint8_t> into) const override;

 private:
  std::span<const uint8_t> bytes;
};

// Where the raw data of one tensor lies among the model's bytes.
struct Payload {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The bytes of raw data that stand for a payload: its number, as this host stores a uint32_t.
constexpr size_t kPayloadNumberBytes = 4;

struct SplitModel {
  // The model's encoding, in which the raw data of every tensor that the import may read (the
  // initializers and the tensor attributes of every graph, subgraph and local function) is
  // replaced by the number of its payload. Other fields are copied as they are.
  std::string structure;
  std::vector<Payload> payloads;
  // Of every graph and subgraph; the nodes of local functions too.
  int64_t nodes = 0;
  int64_t initializers = 0;
};

// nullopt where the bytes are not an encoded message, nest deeper than a parse would go, or cannot
// be read. `check` sees the split as each node, initializer and payload is added to it, and once
// it is complete; it may throw to end the split, as where the model would not fit its limit.
std::optional<SplitModel> SplitPayloads(const ModelBytes& bytes,
                                        const std::function<void(const SplitModel&)>& check);

// The payloads of one split model, and the bytes they lie in.
struct Payloads {
  const ModelBytes& bytes;
  std::span<const Payload> list;

  // The payload whose number a tensor's raw data holds; nullopt for raw data of any other form.
  std::optional<Payload> Find(const std::string& raw) const;
};

}  // namespace ns_qim::runtime
