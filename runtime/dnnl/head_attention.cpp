// HeadAttention, which a graph rule writes, as the loop of head_attention_avx2.cpp where the
// processor runs it; the plain operator, which has checked the shapes, runs it elsewhere.
#include "runtime/dnnl/head_attention.h"

#include "runtime/dnnl/claims.h"
#include "runtime/dnnl/primitive_step.h"

namespace ns_qim::runtime {
namespace {

std::unique_ptr<Step> Claim(PrepareContext& context) {
  const HeadShape shape = HeadShapeOf(context);
  StepBuilder builder;
  const Place scratch = builder.Scratch(HeadAttentionScratchFloats(shape) * sizeof(float));
  builder.AddPlain({InputPlace(0), InputPlace(1), InputPlace(2), OutputPlace(0), scratch},
                   [shape](std::span<std::byte* const> addresses) {
                     const auto floats = [&](size_t i) {
                       return reinterpret_cast<float*>(addresses[i]);
                     };
                     HeadAttention(shape, floats(0), floats(1), floats(2), floats(3), floats(4));
                   });
  return builder.Build(context);
}

}  // namespace

std::unique_ptr<Step> ClaimHeadAttention(PrepareContext& context) {
  if (!HasOwnHeadAttention()) return nullptr;
  return ClaimWithLibrary(context, Claim);
}

}  // namespace ns_qim::runtime
