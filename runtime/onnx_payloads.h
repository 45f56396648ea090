// A model file's tensor elements, kept apart from the messages that describe them. Parsing a
// file whole copies every weight into the parsed messages, which the import then copies once more
// into the runtime's tensors; split first, the weights are copied once, from the file's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ns_qim::runtime {

// The raw elements of the tensors of one file, each a span of its bytes.
using Payloads = std::span<const std::span<const uint8_t>>;

// The bytes of raw data that stand for a payload: its number, as this host stores a uint32_t.
constexpr size_t kPayloadNumberBytes = 4;

struct SplitModel {
  // The model's encoding, in which the raw data of every tensor that the import may read (the
  // initializers and the tensor attributes of every graph and subgraph) is replaced by the number
  // of its payload. Other fields are copied as they are.
  std::string structure;
  std::vector<std::span<const uint8_t>> payloads;  // Into the bytes that were split.
};

// nullopt where the bytes are not an encoded message, or nest deeper than a parse would go.
std::optional<SplitModel> SplitPayloads(std::span<const uint8_t> bytes);

// The payload whose number a tensor's raw data holds; nullopt for raw data of any other form.
std::optional<std::span<const uint8_t>> FindPayload(const std::string& raw, Payloads payloads);

}  // namespace ns_qim::runtime
