// The checked-in table of the ONNX node cases that do not simply run right, and the outcome that a
// run observes, in the words of that table.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ns_qim::test {

enum class OutcomeKind { RIGHT, REFUSED, DIFFERS, UNDESCRIBABLE };

// "right", "refused", "differs" or "undescribable".
const char* OutcomeName(OutcomeKind kind);

// A line of the table: `<case> <kind> [<word>...]  # <reason>`. A refused case lists the words
// that its refusal must contain; the others list none.
struct ListedOutcome {
  OutcomeKind kind = OutcomeKind::RIGHT;
  std::vector<std::string> words;
  std::string reason;
};

// By case name. Throws std::runtime_error, naming the line, for a line that it cannot read.
std::map<std::string, ListedOutcome> ReadOutcomeTable(const std::filesystem::path& file);

struct ObservedOutcome {
  OutcomeKind kind = OutcomeKind::RIGHT;
  std::string detail;  // The refusal's text, the difference, or why it is undescribable.
};

// Empty when the observation is what the table lists (a case it does not list must run right);
// otherwise the failure message, which names the case and both outcomes.
std::string CompareWithTable(const std::string& name, const ListedOutcome* listed,
                             const ObservedOutcome& observed);

// Appends `<case>\t<kind>\t<detail>` to the file, for the script that rewrites the table.
void RecordObserved(const std::filesystem::path& file, const std::string& name,
                    const ObservedOutcome& observed);

}  // namespace ns_qim::test
