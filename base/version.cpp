/*
 * Hands out QIM_VERSION as it was when the library was built.
 */
#include "base/version.h"

namespace ns_qim {

const char* LibraryVersion() { return QIM_VERSION; }

}  // namespace ns_qim
