// Why a model file could not be used, in words, for the log line after a failed load. One code may
// cover several causes (a missing file and an empty one), which these tell apart by looking again.
#pragma once

#include <string>

#include "base/error_code.h"

namespace ns_qim {

// For a failed FindModelFileInDir in dir; `version` is what it found, and `minVersion` the least
// that the model takes.
std::string LookupProblem(ErrorCode code, const std::string& dir, const std::string& version,
                          const std::string& minVersion);

// For a failed read of a model file; `code` is the reader's, kSuccess when it gave no code.
std::string FileProblem(ErrorCode code, const std::string& file);

}  // namespace ns_qim
