// What the primitives of one network are created and run with.
#pragma once

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "dnnl/shapes.h"

namespace ns_qim {

// The CPU engine and an in-order stream, which a network's primitives share. A stream is not safe
// to use from two threads at once, and networks may run side by side, so each has its own.
struct PrimitiveContext {
  PrimitiveContext();
  // A stream of its own on an engine that others share.
  explicit PrimitiveContext(const dnnl::engine& shared);

  // What every primitive must be described with. The scratch memory is the caller's: the library's
  // own belongs to the thread that created the primitive, and goes away with the load thread.
  static dnnl::primitive_attr Attributes();

  // Converts values in the layout `given` into the layout `expected`, such as weights into the
  // blocks that a primitive asks for. Synchronous, and on the calling thread only.
  void Convert(const Desc& given, const float* values, const Desc& expected, float* to);

  dnnl::engine engine;
  dnnl::stream stream;
};

// A primitive with the descriptors of its arguments; each argument is given its address before a
// run, and keeps it for the next.
class BoundPrimitive {
 public:
  // By the library's DNNL_ARG_ numbers.
  using Arguments = std::vector<std::pair<int, Desc>>;

  BoundPrimitive(const dnnl::primitive_desc_base& descriptor, const Arguments& arguments,
                 const dnnl::engine& engine);

  // `argument` counts as the list of arguments did.
  void Bind(size_t argument, void* data);
  // Throws dnnl::error if the library fails.
  void Run(const dnnl::stream& stream) const;
  // The same as a status, for a caller that cannot throw.
  dnnl_status_t Execute(const dnnl::stream& stream) const;

 private:
  std::shared_ptr<const dnnl::primitive> primitive;
  std::vector<dnnl::memory> memories;
  std::vector<dnnl_exec_arg_t> bound;
  std::vector<void*> addresses;
};

// OpenMP's workers would spin between frames and stall a frame whenever a core is taken. The count
// is a setting of the calling thread, which is the host's, and is read both when a primitive is
// created and when it runs.
class SingleThreadScope {
 public:
  SingleThreadScope();
  SingleThreadScope(const SingleThreadScope&) = delete;
  SingleThreadScope& operator=(const SingleThreadScope&) = delete;
  ~SingleThreadScope();

 private:
  const int previous;
};

}  // namespace ns_qim
