// Primitives that equal descriptors give, created once and shared for as long as anything holds
// one. Networks repeat their layers' shapes, and creating a primitive writes its code, which is
// most of a load. Unlike the library's own cache, which loads switch off, this one keeps no
// primitive that nothing holds.
#pragma once

#include <memory>
#include <oneapi/dnnl/dnnl.hpp>

namespace ns_qim {

// Executing a primitive from several threads at once is safe with scratch memory of the caller's.
std::shared_ptr<const dnnl::primitive> SharedPrimitive(const dnnl::primitive_desc_base& descriptor);

}  // namespace ns_qim
