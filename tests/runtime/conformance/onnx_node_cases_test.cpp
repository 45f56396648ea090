// Runs every ONNX node case that onnx_node_cases.py wrote beside this program and holds its outcome
// to outcomes.txt: a case that the table does not list must run right, and a listed one must still
// be refused (naming the listed words), differ, or be undescribable, as listed.
//
// With QIM_OBSERVED_OUTCOMES set to a file, each case also appends what it observed there, from
// which update_outcomes.py rewrites the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/compiled_model.h"
#include "tests/runtime/cases/case_files.h"
#include "tests/runtime/cases/closeness.h"
#include "tests/runtime/conformance/outcome_table.h"
#include "tests/support/sandbox.h"

namespace ns_qim::test {
namespace {

namespace fs = std::filesystem;

fs::path Beside() { return fs::read_symlink("/proc/self/exe").parent_path(); }
fs::path CasesRoot() { return Beside() / "onnx_node_cases"; }

std::vector<std::string> CaseNames() { return CaseFolderNames(CasesRoot()); }

std::string ReadText(const fs::path& file) {
  const Bytes bytes = ReadBytes(file);
  std::string text(bytes.begin(), bytes.end());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool SameBits(std::span<const float> a, std::span<const float> b) {
  return std::ranges::equal(a, b, [](float x, float y) {
    return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y);
  });
}

ObservedOutcome Differs(std::string detail) { return {OutcomeKind::DIFFERS, std::move(detail)}; }

// Loads and runs one case folder twice: a step that overwrites a constant or keeps state between
// runs shows up in the second run.
ObservedOutcome RunCase(const fs::path& folder) {
  if (fs::exists(folder / "undescribable")) {
    return {OutcomeKind::UNDESCRIBABLE, ReadText(folder / "undescribable")};
  }
  const LoadedModel loaded = LoadCompiledModel(folder.string(), std::nullopt);
  if (!loaded.model) return {OutcomeKind::REFUSED, loaded.errorText};

  CompiledModel& model = *loaded.model;
  const ModelDescription& description = model.Description();
  std::vector<std::vector<float>> inputs;
  std::vector<Feature> features;
  for (size_t i = 0; i < description.inputs.size(); ++i) {
    inputs.push_back(ReadFloats(folder / ("input" + std::to_string(i) + ".raw")));
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    features.push_back({description.inputs[i].name, MultiArray(inputs[i])});
  }
  std::vector<std::vector<float>> first;
  for (int run = 0; run < 2; ++run) {
    if (!model.ProvideFeatures(features)) return Differs("its inputs were not taken");
    const std::optional<std::span<const Feature>> outputs = model.Predict();
    if (!outputs) return Differs("it failed to predict");
    if (outputs->size() != description.outputs.size()) return Differs("outputs are missing");
    for (size_t i = 0; i < outputs->size(); ++i) {
      const auto* values = std::get_if<MultiArray>(&(*outputs)[i].value);
      if (!values) return Differs("output " + std::to_string(i) + " is not an array");
      const std::vector<float> got(values->begin(), values->end());
      if (run == 1) {
        if (!SameBits(got, first[i])) return Differs("output changed in a second run");
        continue;
      }
      const std::vector<float> expected =
          ReadFloats(folder / ("expected" + std::to_string(i) + ".raw"));
      const std::string difference = DescribeDifference(got, expected);
      if (!difference.empty()) {
        return Differs("output '" + description.outputs[i].name + "' " + difference);
      }
      first.push_back(got);
    }
  }
  return {};
}

const std::map<std::string, ListedOutcome>& Table() {
  static const std::map<std::string, ListedOutcome> table = ReadOutcomeTable(QIM_OUTCOME_TABLE);
  return table;
}

class OnnxNodeCase : public testing::TestWithParam<std::string> {};

TEST_P(OnnxNodeCase, HasItsListedOutcome) {
  const std::string& name = GetParam();
  const ObservedOutcome observed = RunCase(CasesRoot() / name);
  if (const char* record = std::getenv("QIM_OBSERVED_OUTCOMES")) {
    RecordObserved(record, name, observed);
  }
  const auto entry = Table().find(name);
  const std::string mismatch =
      CompareWithTable(name, entry == Table().end() ? nullptr : &entry->second, observed);
  EXPECT_TRUE(mismatch.empty()) << mismatch;
}

// A case that the table lists but that is no longer generated is a stale line.
TEST(OnnxNodeCaseTable, ListsOnlyGeneratedCases) {
  const std::vector<std::string> names = CaseNames();
  ASSERT_FALSE(names.empty()) << "no case was generated in " << CasesRoot();
  for (const auto& [name, listed] : Table()) {
    EXPECT_TRUE(std::ranges::binary_search(names, name))
        << name << " is listed in outcomes.txt but not generated";
  }
}

INSTANTIATE_TEST_SUITE_P(Onnx, OnnxNodeCase, testing::ValuesIn(CaseNames()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace ns_qim::test
