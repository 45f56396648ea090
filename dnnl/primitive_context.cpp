#include "dnnl/primitive_context.h"

#include "dnnl/element_copy.h"
#include "dnnl/row_copy.h"
#include "dnnl/shared_primitives.h"

// From the OpenMP runtime under oneDNN. The compiler's own <omp.h> may belong to another runtime.
extern "C" int omp_get_max_threads();
extern "C" void omp_set_num_threads(int count);

namespace ns_qim {

PrimitiveContext::PrimitiveContext() {
  dnnl::set_jit_dump(0);
  engine = dnnl::engine(dnnl::engine::kind::cpu, 0);
  stream = dnnl::stream(engine);
}

PrimitiveContext::PrimitiveContext(const dnnl::engine& shared) : engine(shared), stream(engine) {}

dnnl::primitive_attr PrimitiveContext::Attributes() {
  dnnl::primitive_attr attributes;
  attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  return attributes;
}

void PrimitiveContext::Convert(const Desc& given, const float* values, const Desc& expected,
                               float* to) {
  if (const auto copy = RowCopy::Between(given, expected)) {
    (*copy)(values, to);
    return;
  }
  if (CopyElements(given, values, expected, to)) return;
  // Created and run on one thread, so the library's own scratch memory will do.
  dnnl::memory from(given, engine, const_cast<float*>(values));
  dnnl::memory into(expected, engine, to);
  const dnnl::reorder::primitive_desc descriptor(from, into);
  SharedPrimitive(descriptor)->execute(stream, {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, into}});
  stream.wait();
}

BoundPrimitive::BoundPrimitive(const dnnl::primitive_desc_base& descriptor,
                               const Arguments& arguments, const dnnl::engine& engine)
    : primitive(SharedPrimitive(descriptor)), addresses(arguments.size()) {
  for (const auto& [role, desc] : arguments) {
    memories.push_back(dnnl::memory(desc, engine, DNNL_MEMORY_NONE));
    bound.push_back({role, memories.back().get()});
  }
}

void BoundPrimitive::Bind(size_t argument, void* data) {
  if (addresses[argument] == data) return;
  memories[argument].set_data_handle(data);
  addresses[argument] = data;
}

void BoundPrimitive::Run(const dnnl::stream& stream) const {
  dnnl::error::wrap_c_api(Execute(stream), "could not execute a primitive");
}

dnnl_status_t BoundPrimitive::Execute(const dnnl::stream& stream) const {
  // Through the C function, because the C++ wrapper builds its list of arguments on every call.
  return dnnl_primitive_execute(primitive->get(), stream.get(), static_cast<int>(bound.size()),
                                bound.data());
}

SingleThreadScope::SingleThreadScope() : previous(omp_get_max_threads()) { omp_set_num_threads(1); }

SingleThreadScope::~SingleThreadScope() { omp_set_num_threads(previous); }

}  // namespace ns_qim
