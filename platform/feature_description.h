#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/pixel_buffer.h"

namespace ns_qim {

// OTHER stands for the texts, numbers and sequences that some runtimes offer; this one has none.
enum class FeatureKind { IMAGE, MULTI_ARRAY, OTHER };

// One input or output of a compiled model.
struct FeatureDescription {
  std::string name;
  FeatureKind kind = FeatureKind::OTHER;
  std::vector<int32_t> shape;  // Row-major. That of an image ends in its height and width.
  PixelBufferFormat outputFormat = PixelBufferFormat::GRAY8;  // Of an image output only.

  size_t Count() const;
  // Of an image only.
  int32_t Width() const { return shape.back(); }
  int32_t Height() const { return shape[shape.size() - 2]; }
  int32_t Channels() const { return shape.size() > 2 ? shape[shape.size() - 3] : 1; }
};

struct ModelDescription {
  std::vector<FeatureDescription> inputs;
  std::vector<FeatureDescription> outputs;
};

// "[1, 3, 144, 256]" for log lines; a negative extent, which stands for one left open, is "?".
// extentOf turns an element of the sequence into its extent.
template <typename Sequence, typename Projection = std::identity>
std::string ShapeText(const Sequence& sequence, Projection extentOf = {}) {
  std::string text;
  for (const auto& element : sequence) {
    const int64_t extent = extentOf(element);
    text += text.empty() ? "[" : ", ";
    text += extent < 0 ? std::string("?") : std::to_string(extent);
  }
  return text.empty() ? "[]" : text + "]";
}

// Reads a compiled model's "model.espresso.shape":
//
//   {"inputs":  [{"name": "input",  "kind": "image", "shape": [1, 3, 144, 256]}],
//    "outputs": [{"name": "output", "kind": "array", "shape": [1, 64, 18, 32]}]}
//
// An input is an "array" or an "image" of one or three channels; an output is an "array" or an
// "image8" or "image16" of one channel. Each side has at least one feature and no name twice. A
// shape has 1 to 8 positive extents and at most 2^26 elements. Other keys are ignored.
std::optional<ModelDescription> ParseFeatureDescription(std::span<const uint8_t> json);

}  // namespace ns_qim
