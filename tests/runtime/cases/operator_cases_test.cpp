// Runs every case folder that generate_cases.py wrote beside this program: each either predicts
// its expected outputs within 1e-4 of their largest magnitude, or is refused at load with a reason
// that names what it refuses. Each runs twice: through LoadCompiledModel, as users load it, and
// with the plain operators alone, since a primitive library's claim hides the plain step of every
// node that it takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/compiled_model.h"
#include "runtime/runtime_model.h"
#include "tests/runtime/cases/case_files.h"
#include "tests/runtime/cases/closeness.h"
#include "tests/support/sandbox.h"

namespace ns_qim::test {
namespace {

namespace fs = std::filesystem;

fs::path CasesRoot() { return fs::read_symlink("/proc/self/exe").parent_path() / "cases"; }

std::vector<std::string> CaseNames() { return CaseFolderNames(CasesRoot()); }

std::vector<std::string> ReadLines(const fs::path& file) {
  const Bytes bytes = ReadBytes(file);
  std::istringstream text(std::string(bytes.begin(), bytes.end()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The built-in plain families without any claim.
const runtime::OperatorSet& PlainOperators() {
  static const runtime::OperatorSet plain{runtime::BuiltInOperators().families, {}};
  return plain;
}

LoadedModel LoadPlain(const fs::path& folder) {
  return LoadRuntimeModel(ReadBytes(folder / "model.espresso.net"),
                          ReadBytes(folder / "model.espresso.shape"), PlainOperators());
}

void CheckCase(const std::string& name, const LoadedModel& loaded) {
  const fs::path folder = CasesRoot() / name;
  if (fs::exists(folder / "refused")) {
    EXPECT_FALSE(loaded.model) << name << " loaded, but should be refused";
    EXPECT_TRUE(loaded.reportedError) << name << " was not reported as refused";
    for (const std::string& word : ReadLines(folder / "refused")) {
      EXPECT_NE(loaded.errorText.find(word), std::string::npos)
          << name << "'s refusal does not name " << word << ": " << loaded.errorText;
    }
    return;
  }
  ASSERT_TRUE(loaded.model) << name << " was refused: " << loaded.errorText;

  CompiledModel& model = *loaded.model;
  const ModelDescription& description = model.Description();
  std::vector<std::vector<float>> inputs;
  std::vector<Feature> features;
  for (size_t i = 0; i < description.inputs.size(); ++i) {
    inputs.push_back(ReadFloats(folder / ("input" + std::to_string(i) + ".raw")));
    ASSERT_EQ(inputs.back().size(), description.inputs[i].Count()) << name << " input " << i;
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    features.push_back({description.inputs[i].name, MultiArray(inputs[i])});
  }

  ASSERT_TRUE(model.ProvideFeatures(features)) << name;
  const std::optional<std::span<const Feature>> first = model.Predict();
  ASSERT_TRUE(first) << name << " failed to predict";
  ASSERT_EQ(first->size(), description.outputs.size()) << name;
  std::vector<std::vector<float>> firstValues;
  for (size_t i = 0; i < first->size(); ++i) {
    const auto* values = std::get_if<MultiArray>(&(*first)[i].value);
    ASSERT_TRUE(values) << name << " output " << i << " is not an array";
    firstValues.emplace_back(values->begin(), values->end());
    const std::vector<float> expected =
        ReadFloats(folder / ("expected" + std::to_string(i) + ".raw"));
    const std::string difference = DescribeDifference(*values, expected);
    EXPECT_EQ(difference, "") << name << " output " << i << " (" << description.outputs[i].name
                              << ")";
  }

  // A step that overwrites a constant or keeps state between runs shows up in a second run.
  ASSERT_TRUE(model.ProvideFeatures(features)) << name;
  const std::optional<std::span<const Feature>> second = model.Predict();
  ASSERT_TRUE(second) << name << " failed to predict a second time";
  for (size_t i = 0; i < second->size(); ++i) {
    const MultiArray values = std::get<MultiArray>((*second)[i].value);
    EXPECT_TRUE(
        std::ranges::equal(values, firstValues[i],
                           [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }))
        << name << " output " << i << " changed in a second run on the same inputs";
  }
}

class OperatorCase : public testing::TestWithParam<std::string> {};

TEST_P(OperatorCase, MatchesItsReferenceOrIsRefused) {
  CheckCase(GetParam(), LoadCompiledModel((CasesRoot() / GetParam()).string(), std::nullopt));
}

TEST_P(OperatorCase, MatchesItsReferenceOrIsRefusedWithPlainStepsOnly) {
  CheckCase(GetParam(), LoadPlain(CasesRoot() / GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Cases, OperatorCase, testing::ValuesIn(CaseNames()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

}  // namespace
}  // namespace ns_qim::test
