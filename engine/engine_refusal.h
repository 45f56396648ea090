#pragma once

#include <exception>

#include "base/error_code.h"

namespace ns_qim {

// The codes with which a load of the engine refuses a graph:
// a layer of a kind, or a wiring or size, that the engine does not build,
constexpr ErrorCode kLayerRefused = Code(0xFC2AFF00);
// a layer option that the engine does not offer, or weights that do not fit the graph.
constexpr ErrorCode kOptionRefused = Code(0xFC24FF00);

// How every check of the engine refuses a graph: the code travels with the refusal, to be
// answered by the load as it is. `reason` is a literal, so that refusing allocates nothing.
class EngineRefusal final : public std::exception {
 public:
  EngineRefusal(ErrorCode code, const char* reason) noexcept : refusal(code), reason(reason) {}

  ErrorCode code() const noexcept { return refusal; }
  const char* what() const noexcept override { return reason; }

 private:
  ErrorCode refusal;
  const char* reason;
};

}  // namespace ns_qim
