// Every result code names one check: no constant of the library's sources is given twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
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

bool IsWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The named constants on a line: Code(0x...) in the sources, and a cast to ErrorCode in the public
// header.
std::vector<std::string> CodesOn(const std::string& line) {
  std::vector<std::string> codes;
  for (const std::string_view opening : {"Code(0x", "ErrorCode>(0x"}) {
    for (size_t at = line.find(opening); at != line.npos; at = line.find(opening, at + 1)) {
      if (at > 0 && IsWordCharacter(line[at - 1])) continue;  // Such as ErrorCode(0x...).
      std::string digits = line.substr(at + opening.size(), 8);
      if (digits.size() < 8 || !std::ranges::all_of(digits, IsHexDigit)) continue;
      std::ranges::transform(digits, digits.begin(),
                             [](char c) { return static_cast<char>(std::toupper(c)); });
      codes.push_back("0x" + digits);
    }
  }
  return codes;
}

// Each code with the places that give it, as "file:line".
std::map<std::string, std::vector<std::string>> CodesInSources(const fs::path& root) {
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
      for (const std::string& code : CodesOn(line)) {
        places[code].push_back(fs::relative(entry->path(), root).string() + ":" +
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
