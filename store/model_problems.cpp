#include "store/model_problems.h"

#include "base/code_texts.h"
#include "platform/system.h"
#include "store/model_container.h"
#include "store/model_files.h"

namespace ns_qim {
namespace {

// The problem is the code's own text or a sharper one, so the code goes bare.
std::string WithCode(const std::string& problem, ErrorCode code) {
  return problem + " (" + HexCode(code) + ")";
}

std::string TextAndCode(ErrorCode code) { return WithCode(std::string(CodeText(code)), code); }

}  // namespace

std::string LookupProblem(ErrorCode code, const std::string& dir, const std::string& version,
                          const std::string& minVersion) {
  if (dir.empty()) return WithCode("the data folder is unknown: set HOME or XDG_DATA_HOME", code);
  if (code == kCannotOpenDirectory) {
    const bool missing = System::Current().KindOf(dir) == ItemKind::MISSING;
    return WithCode(missing ? "missing folder" : "unreadable folder", code);
  }
  if (code == kDirectoryTooOld) {
    return WithCode("too old: version " + version + " is below " + minVersion, code);
  }
  return TextAndCode(code);
}

std::string FileProblem(ErrorCode code, const std::string& file) {
  System& system = System::Current();
  const char* absence = system.KindOf(file) == ItemKind::MISSING ? "missing"
                        : system.SizeOf(file) == 0               ? "empty"
                                                                 : nullptr;
  if (code == kFileMissingOrTooLarge) return WithCode(absence ? absence : "over 50 MiB", code);
  // Whatever a reader made of no bytes, their absence is the cause.
  if (absence) return absence;
  return Failed(code) ? TextAndCode(code) : "unreadable";
}

}  // namespace ns_qim
