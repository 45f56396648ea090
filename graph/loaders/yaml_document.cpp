#include "graph/loaders/yaml_document.h"

#include <yaml-cpp/eventhandler.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

namespace ns_qim {
namespace {

// A description needs 7 levels, and about 60 YAML nodes and as many indicators for each layer.
constexpr size_t kMaxDepth = 64;
constexpr size_t kMaxNodes = size_t{1} << 18;
constexpr size_t kMaxIndicators = size_t{1} << 18;
// A long scalar counts as one more node for each this many characters.
constexpr size_t kCharactersPerNode = 256;

void Require(bool condition) {
  if (!condition) throw YAML::ParserException(YAML::Mark::null_mark(), "document too complex");
}

// The scanner may queue every token of the text before the parser reports anything, so their number
// is bounded first, by way of the characters that start or separate them.
size_t CountIndicators(std::string_view text) {
  constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%";
  return std::count_if(text.begin(), text.end(),
                       [&](char c) { return kIndicators.find(c) != std::string_view::npos; });
}

// Follows the parser and stops it at the first limit that the document exceeds.
class LimitChecker : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { Leaf(anchor, 1); }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Leaf(anchor, 1 + (tag.size() + value.size()) / kCharactersPerNode);
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    const auto target = sizeOfAnchor.find(anchor);
    Require(target != sizeOfAnchor.end());  // Otherwise the alias lies inside what it names.
    Count(target->second);
  }

  void OnSequenceStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(anchor, tag);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(anchor, tag);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Collection {
    YAML::anchor_t anchor;
    size_t nodesBefore;
  };

  void Count(size_t size) {
    nodes += size;
    Require(nodes <= kMaxNodes);
  }

  void Leaf(YAML::anchor_t anchor, size_t size) {
    Count(size);
    sizeOfAnchor[anchor] = size;
  }

  void Open(YAML::anchor_t anchor, const std::string& tag) {
    Require(open.size() < kMaxDepth);
    open.push_back({anchor, nodes});
    Count(1 + tag.size() / kCharactersPerNode);
  }

  void Close() {
    sizeOfAnchor[open.back().anchor] = nodes - open.back().nodesBefore;
    open.pop_back();
  }

  size_t nodes = 0;
  std::vector<Collection> open;
  std::map<YAML::anchor_t, size_t> sizeOfAnchor;
};

}  // namespace

YAML::Node LoadBoundedYaml(const std::string& text) {
  Require(CountIndicators(text) <= kMaxIndicators);
  std::istringstream stream(text);
  LimitChecker checker;
  YAML::Parser(stream).HandleNextDocument(checker);
  return YAML::Load(text);
}

}  // namespace ns_qim
