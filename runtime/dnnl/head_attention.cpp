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
  std::vector<Place> places{InputPlace(0), InputPlace(1), InputPlace(2)};
  if (shape.masked) places.push_back(InputPlace(3));
  places.push_back(OutputPlace(0));
  places.push_back(scratch);
  builder.AddPlain(std::move(places), [shape](std::span<std::byte* const> addresses) {
    size_t next = 0;
    const auto floats = [&] { return reinterpret_cast<float*>(addresses[next++]); };
    const float* q = floats();
    const float* k = floats();
    const float* v = floats();
    const float* mask = shape.masked ? floats() : nullptr;
    float* out = floats();
    HeadAttention(shape, q, k, v, mask, out, floats());
  });
  return builder.Build(context);
}

}  // namespace

std::unique_ptr<Step> ClaimHeadAttention(PrepareContext& context) {
  if (!HasOwnHeadAttention()) return nullptr;
  return ClaimWithLibrary(context, Claim);
}

}  // namespace ns_qim::runtime
