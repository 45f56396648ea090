#pragma once

namespace ns_qim {

// "major.minor.patch.build"
const char* LibraryVersion();

}  // namespace ns_qim
