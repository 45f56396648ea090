/*
 * Reads the table of node cases that are known not to run right, and compares what a case did with
 * its line there. A case without a line is expected to be right, so the table holds only
 * exceptions. Outcomes can also be appended to a file, one tab-separated line per case, using the
 * same kind names that the table is parsed with.
 */
#include "tests/runtime/conformance/outcome_table.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ns_qim::test {
namespace {

struct KindRow {
  OutcomeKind kind;
  const char* name;
};

// Serves both directions, from kind to name for messages and records and from name to kind for
// parsing, so a new kind needs a row here.
constexpr KindRow kKinds[] = {
    {OutcomeKind::RIGHT, "right"},
    {OutcomeKind::REFUSED, "refused"},
    {OutcomeKind::DIFFERS, "differs"},
    {OutcomeKind::UNDESCRIBABLE, "undescribable"},
};

// What to do about a change, for the failure message. The script writes no new difference.
const char* Advice(OutcomeKind observed) {
  if (observed == OutcomeKind::DIFFERS) {
    return "; mend it, or list it in outcomes.txt as 'differs' with the reason";
  }
  return "; if that is intended, rewrite outcomes.txt with "
         "tests/runtime/conformance/update_outcomes.py";
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  // Text that is all blanks must return here, since substr would throw on a start of npos.
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string Describe(const ObservedOutcome& observed) {
  std::string text = OutcomeName(observed.kind);
  if (!observed.detail.empty()) text += " (" + observed.detail + ")";
  return text;
}

}  // namespace

const char* OutcomeName(OutcomeKind kind) {
  for (const KindRow& row : kKinds) {
    if (row.kind == kind) return row.name;
  }
  return "unknown";
}

// Parses lines such as "some_case refused Foo Bar # why" into the kind REFUSED, the words Foo and
// Bar and the reason "why". Throws if the file cannot be opened, and on the first bad line with
// its number, so a typing error cannot silently drop an expectation.
std::map<std::string, ListedOutcome> ReadOutcomeTable(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::map<std::string, ListedOutcome> table;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const size_t hash = line.find('#');
    ListedOutcome listed;
    if (hash != std::string::npos) listed.reason = Trimmed(line.substr(hash + 1));
    // Without a hash the length is npos, which takes the whole line.
    std::istringstream fields(line.substr(0, hash));
    std::string name;
    std::string kind;
    if (!(fields >> name)) continue;  // A comment or an empty line.
    fields >> kind;
    const auto row = std::ranges::find_if(kKinds, [&](const KindRow& k) { return kind == k.name; });
    // A name with no kind after it leaves kind empty and also ends here. "right" is rejected
    // because having no line already says it.
    if (row == std::end(kKinds) || row->kind == OutcomeKind::RIGHT) {
      throw std::runtime_error(file.string() + ":" + std::to_string(number) + ": '" + kind +
                               "' is not an outcome that the table lists");
    }
    listed.kind = row->kind;
    for (std::string word; fields >> word;) listed.words.push_back(word);
    // emplace leaves an existing entry as it is and returns false, which is how a second line for
    // the same case is noticed.
    if (!table.emplace(name, std::move(listed)).second) {
      throw std::runtime_error(file.string() + ":" + std::to_string(number) + ": " + name +
                               " is listed twice");
    }
  }
  return table;
}

// Returns an empty string on a match, otherwise the failure message. A null listed means that the
// table has no line for the case.
std::string CompareWithTable(const std::string& name, const ListedOutcome* listed,
                             const ObservedOutcome& observed) {
  const OutcomeKind expected = listed ? listed->kind : OutcomeKind::RIGHT;
  if (observed.kind != expected) {
    return name + ": expected " + OutcomeName(expected) + ", actual " + Describe(observed) +
           Advice(observed.kind);
  }
  if (!listed) return {};
  // The words are looked for only once the kinds agree. Each must occur somewhere in the detail,
  // in any order and with case mattering; the first one absent is reported.
  const auto missing = std::ranges::find_if(listed->words, [&](const std::string& word) {
    return observed.detail.find(word) == std::string::npos;
  });
  if (missing == listed->words.end()) return {};
  return name + ": expected refused naming '" + *missing + "', actual " + Describe(observed) +
         Advice(observed.kind);
}

void RecordObserved(const std::filesystem::path& file, const std::string& name,
                    const ObservedOutcome& observed) {
  std::string detail = observed.detail;
  // Tabs separate the three fields and a newline ends the record, so neither may remain inside the
  // detail.
  std::ranges::replace_if(
      detail, [](char c) { return c == '\t' || c == '\n'; }, ' ');
  const std::string line = name + '\t' + OutcomeName(observed.kind) + '\t' + detail + '\n';
  // CTest runs the cases in processes side by side; one write of an appended line keeps them whole.
  const int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot append to " + file.string());
  const ssize_t written = write(fd, line.data(), line.size());
  close(fd);
  // A partial write counts as a failure too; writing the rest in a second call could land after
  // another process's line.
  if (written != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("cannot append to " + file.string());
  }
}

}  // namespace ns_qim::test
