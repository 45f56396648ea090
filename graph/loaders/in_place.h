#pragma once

#include "graph/net_descriptor.h"

namespace ns_qim {

// Clears `inPlace` on every activation and clip that would overwrite values which a later layer or
// a graph output reads, be it under another name.
void ProtectSharedBuffers(NetDescriptor& graph);

}  // namespace ns_qim
