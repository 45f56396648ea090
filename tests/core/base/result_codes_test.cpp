// Every result code names one check: no constant of the library's sources is given twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ns_qim {
namespace {

namespace fs = std::filesystem;

// Beside the library: what tests it, measures it or shows it, and what a build leaves.
const std::set<std::string> kNotTheLibrary = {"bench", "build", "examples",
                                              "fuzz",  "tests", "tools"};

bool IsSource(const fs::path& file) {
  static const std::set<std::string> kExtensions = {".c", ".cc", ".cpp", ".h", ".hpp", ".mm"};
  return kExtensions.contains(file.extension().string());
}

// Each code with the places that give it, as "file:line".
std::map<std::string, std::vector<std::string>> CodesInSources(const fs::path& root) {
  // A named constant is written Code(0x...), and the public header's as a cast to ErrorCode.
  const std::regex constant(R"((?:\bCode|ErrorCode>)\(\s*0[xX]([0-9A-Fa-f]{8})\s*\))");
  std::map<std::string, std::vector<std::string>> places;
  auto entry = fs::recursive_directory_iterator(root);
  for (; entry != fs::recursive_directory_iterator(); ++entry) {
    const std::string name = entry->path().filename().string();
    if (entry->is_directory() && (name.starts_with('.') || kNotTheLibrary.contains(name))) {
      entry.disable_recursion_pending();
      continue;
    }
    if (!entry->is_regular_file() || !IsSource(entry->path())) continue;
    std::ifstream source(entry->path());
    std::string line;
    for (int number = 1; std::getline(source, line); ++number) {
      for (std::sregex_iterator match(line.begin(), line.end(), constant), end; match != end;
           ++match) {
        std::string code = (*match)[1];
        for (char& digit : code) digit = static_cast<char>(std::toupper(digit));
        places["0x" + code].push_back(fs::relative(entry->path(), root).string() + ":" +
                                      std::to_string(number));
      }
    }
  }
  return places;
}

TEST(ResultCodes, EachIsGivenAtOnePlaceOnly) {
  const auto codes = CodesInSources(QIM_SOURCE_DIR);
  ASSERT_GT(codes.size(), 100u) << "the sources were not found in " << QIM_SOURCE_DIR;
  for (auto [code, places] : codes) {
    std::ranges::sort(places);
    std::ostringstream where;
    for (const std::string& place : places) where << " " << place;
    EXPECT_EQ(places.size(), 1u) << code << " is given at" << where.str();
  }
}

}  // namespace
}  // namespace ns_qim
