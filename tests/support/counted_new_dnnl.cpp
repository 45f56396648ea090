// oneDNN allocates the list of a primitive's arguments in every call, so a run through oneDNN
// allocates however the library plans its memory. Those allocations are oneDNN's own: they are
// neither counted nor failed.
#include <oneapi/dnnl/dnnl.h>

#include "tests/support/counted_new.h"

extern "C" decltype(dnnl_primitive_execute) __real_dnnl_primitive_execute;
extern "C" dnnl_status_t __wrap_dnnl_primitive_execute(const_dnnl_primitive_t primitive,
                                                       dnnl_stream_t stream, int count,
                                                       const dnnl_exec_arg_t* arguments) {
  const ns_qim::test::UncountedScope uncounted;
  return __real_dnnl_primitive_execute(primitive, stream, count, arguments);
}
