#pragma once

#include <memory>

#include "methods/qim_method.h"

namespace ns_qim {

// A new method, not yet initialised, or null when this build has no class for the id.
std::unique_ptr<qimMethod> MethodFactory(int32_t methodId);

}  // namespace ns_qim
