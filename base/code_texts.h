// What the codes that reach the log mean, in a few words, so that a line can say it beside the
// code.
#pragma once

#include <string>
#include <string_view>

#include "qimFramework.h"

namespace ns_qim {

// The empty text for a code that has none.
std::string_view CodeText(ErrorCode code);

// "0xFFD9FFF6", the code as a host searches for it.
std::string HexCode(ErrorCode code);
// "0xFFD9FFF6 (no network could be made for the model)", or the bare code when it has no text.
std::string CodeWithText(ErrorCode code);

}  // namespace ns_qim
