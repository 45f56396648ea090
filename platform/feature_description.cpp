/*
 * Turns the JSON description of a model into its lists of inputs and outputs in a single pass. The
 * Reader keeps a stack of the open objects and arrays; together with the last key it tells
 * NextRole what the coming value means, and the value is stored directly in the newest feature. A
 * feature is checked when its object closes, since its keys may come in any order, and the two
 * lists are checked after the parse. The first event that returns false ends the parse, and the
 * caller gets nothing.
 */
#include "platform/feature_description.h"

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <string_view>
#include <utility>

namespace ns_qim {
namespace {

constexpr size_t kMaxRank = 8;
// 67108864 elements, which also keeps every accepted extent within int32_t.
constexpr size_t kMaxElements = size_t{1} << 26;

enum class Side { INPUT, OUTPUT };

struct KindName {
  Side side;
  std::string_view name;
  FeatureKind kind;
  PixelBufferFormat outputFormat = PixelBufferFormat::GRAY8;
};

// SetKind looks for a row with both the side and the name, so "image8" is refused for an input and
// "image" for an output.
constexpr KindName kKindNames[] = {
    {Side::INPUT, "image", FeatureKind::IMAGE},
    {Side::INPUT, "array", FeatureKind::MULTI_ARRAY},
    {Side::OUTPUT, "array", FeatureKind::MULTI_ARRAY},
    {Side::OUTPUT, "image8", FeatureKind::IMAGE, PixelBufferFormat::GRAY8},
    {Side::OUTPUT, "image16", FeatureKind::IMAGE, PixelBufferFormat::GRAY16_HALF},
};

bool IsValid(const FeatureDescription& feature, Side side) {
  if (feature.name.empty() || feature.shape.empty()) return false;
  // A feature without a "kind" still has OTHER and fails here.
  if (feature.kind != FeatureKind::IMAGE) return feature.kind == FeatureKind::MULTI_ARRAY;
  // Height and Width read the last two extents, so the rank has to be known first.
  if (feature.shape.size() < 2) return false;
  const size_t channels = feature.Channels();
  // The extents ahead of the channels must multiply to 1: [1, 3, 144, 256] holds 110592 elements,
  // as does 3 * 144 * 256, but [2, 3, 144, 256] holds twice as many and is refused.
  const bool oneImage = feature.Count() == channels * feature.Height() * feature.Width();
  return oneImage && (channels == 1 || (channels == 3 && side == Side::INPUT));
}

bool IsValidList(const std::vector<FeatureDescription>& features) {
  std::set<std::string_view> names;
  return !features.empty() && std::ranges::all_of(features, [&](const FeatureDescription& feature) {
    return names.insert(feature.name).second;
  });
}

// Takes the parser's events, each of which may stop it by returning false. No document tree is
// built, because that tree allocates in its destructor and so ends the process when memory is
// short.
class Reader : public nlohmann::json::json_sax_t {
 public:
  ModelDescription description;

  // The key goes stale once a nested object has ended. That does no harm, because an object
  // reports a key ahead of each value and NextRole does not consult it inside arrays.
  bool key(std::string& name) override {
    lastKey = name;
    return true;
  }

  bool start_object(size_t /*size*/) override {
    const Role role = NextRole();
    // The feature must exist before its members arrive, because they are written to the last one
    // in the list.
    if (role == Role::FEATURE) Features().emplace_back();
    open.push_back(role);
    return role == Role::DOCUMENT || role == Role::FEATURE || role == Role::IGNORED;
  }

  bool start_array(size_t /*size*/) override {
    const Role role = NextRole();
    // The side stays set until the next list begins; Features and SetKind depend on it.
    if (role == Role::LIST) side = lastKey == "inputs" ? Side::INPUT : Side::OUTPUT;
    // A repeated "shape" replaces the earlier one instead of extending it.
    if (role == Role::SHAPE) Features().back().shape.clear();
    open.push_back(role);
    return role == Role::LIST || role == Role::SHAPE || role == Role::IGNORED;
  }

  bool end_object() override {
    const Role role = open.back();
    open.pop_back();
    return role != Role::FEATURE || IsValid(Features().back(), side);
  }

  // An array is never open as a FEATURE, since start_array stops the parse there, so this just
  // pops the role.
  bool end_array() override { return end_object(); }

  bool string(std::string& text) override {
    const Role role = NextRole();
    if (role == Role::KIND) return SetKind(text);
    if (role == Role::NAME) Features().back().name = text;
    return role == Role::NAME || role == Role::IGNORED;
  }

  bool number_unsigned(uint64_t extent) override {
    if (NextRole() != Role::EXTENT) return IsIgnored();
    FeatureDescription& feature = Features().back();
    if (feature.shape.size() == kMaxRank) return false;
    // Dividing the limit avoids an overflowing product, and Count is at least 1 because zero
    // extents are refused. After [1, 3, 144] the count is 432, so the next extent may be at most
    // 155344.
    if (extent == 0 || extent > kMaxElements / feature.Count()) return false;
    feature.shape.push_back(static_cast<int32_t>(extent));
    return true;
  }

  bool null() override { return IsIgnored(); }
  bool boolean(bool /*value*/) override { return IsIgnored(); }
  // The parser reports negative numbers here, so a negative extent ends the parse.
  bool number_integer(int64_t /*negative*/) override { return IsIgnored(); }
  bool number_float(double /*value*/, const std::string& /*text*/) override { return IsIgnored(); }
  bool binary(binary_t& /*value*/) override { return false; }
  bool parse_error(size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::json::exception& /*error*/) override {
    return false;
  }

 private:
  enum class Role { DOCUMENT, LIST, FEATURE, NAME, KIND, SHAPE, EXTENT, IGNORED };

  // What the next value means, from where it stands.
  Role NextRole() const {
    if (open.empty()) return Role::DOCUMENT;
    switch (open.back()) {
      case Role::DOCUMENT:
        return lastKey == "inputs" || lastKey == "outputs" ? Role::LIST : Role::IGNORED;
      case Role::LIST:
        return Role::FEATURE;
      case Role::FEATURE:
        if (lastKey == "name") return Role::NAME;
        if (lastKey == "kind") return Role::KIND;
        return lastKey == "shape" ? Role::SHAPE : Role::IGNORED;
      case Role::SHAPE:
        return Role::EXTENT;
      // Whatever lies inside an ignored object or array is ignored too, at any depth.
      default:
        return Role::IGNORED;
    }
  }

  bool IsIgnored() const { return NextRole() == Role::IGNORED; }

  std::vector<FeatureDescription>& Features() {
    return side == Side::INPUT ? description.inputs : description.outputs;
  }

  bool SetKind(std::string_view name) {
    for (const KindName& row : kKindNames) {
      if (row.side != side || row.name != name) continue;
      Features().back().kind = row.kind;
      Features().back().outputFormat = row.outputFormat;
      return true;
    }
    return false;
  }

  std::vector<Role> open;  // The objects and arrays that have not ended yet, outermost first.
  std::string lastKey;
  Side side = Side::INPUT;
};

}  // namespace

// An empty shape counts as 1, which number_unsigned needs for the first extent.
size_t FeatureDescription::Count() const {
  return std::accumulate(shape.begin(), shape.end(), size_t{1}, std::multiplies<>());
}

std::optional<ModelDescription> ParseFeatureDescription(std::span<const uint8_t> json) {
  Reader reader;
  if (!nlohmann::json::sax_parse(json.data(), json.data() + json.size(), &reader) ||
      !IsValidList(reader.description.inputs) || !IsValidList(reader.description.outputs)) {
    return std::nullopt;
  }
  // A member of a local is not moved implicitly; without the move both lists would be copied.
  return std::move(reader.description);
}

}  // namespace ns_qim
