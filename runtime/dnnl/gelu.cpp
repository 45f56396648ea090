// Gelu of the erf form as a loop of our own, where the processor runs it; the tanh form and
// processors without AVX2 go to the library's eltwise.
#include "runtime/dnnl/gelu.h"

#include "runtime/dnnl/claims.h"
#include "runtime/dnnl/node_window.h"
#include "runtime/dnnl/primitive_step.h"

namespace ns_qim::runtime {
namespace {

std::unique_ptr<Step> Claim(PrepareContext& context) {
  const ValueInfo& input = context.Input(0);
  StepBuilder builder;
  builder.AddPlain({InputPlace(0), OutputPlace(0)},
                   [count = ElementCount(input.shape)](std::span<std::byte* const> addresses) {
                     Gelu(reinterpret_cast<const float*>(addresses[0]),
                          reinterpret_cast<float*>(addresses[1]), count);
                   });
  return builder.Build(context);
}

}  // namespace

std::unique_ptr<Step> ClaimGelu(PrepareContext& context) {
  if (context.Input(0).type != DataType::FLOAT || context.String("approximate", "none") != "none" ||
      !HasOwnGelu()) {
    return ClaimElementwise(context);
  }
  return ClaimWithLibrary(context, Claim);
}

}  // namespace ns_qim::runtime
