// What every XNNPACK step shares: the library's start, ownership of its operators, and a step that
// binds its operator to the run's operands before each run, on the calling thread.
#pragma once

#include <xnnpack.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "runtime/operator.h"

namespace ns_qim::runtime::xnnpack {

inline constexpr float kUnbounded = std::numeric_limits<float>::infinity();
static_assert(kReadSlack >= XNN_EXTRA_BYTES, "XNNPACK reads further past its inputs");

// Starts XNNPACK on the first call from any thread. False where it cannot run on this processor,
// and then nothing is claimed.
bool Ready();

struct OperatorDelete {
  void operator()(xnn_operator_t op) const { xnn_delete_operator(op); }
};
using Operator = std::unique_ptr<xnn_operator, OperatorDelete>;

// XNNPACK takes its memory, packed weights and tables of pointers, as a claim makes and binds its
// operators. While a meter lives, what the library takes on this thread counts against what the
// model may still hold, and an allocation that would pass that fails instead: XNNPACK gives up
// before it has the memory, and the load is refused for its size.
class SpendingMeter {
 public:
  explicit SpendingMeter(PrepareContext& context);
  ~SpendingMeter();
  SpendingMeter(const SpendingMeter&) = delete;
  SpendingMeter& operator=(const SpendingMeter&) = delete;

  // Holds what the claim keeps against the model's limit, all that it took less what it gave
  // back, when `kept`; refuses the load where an allocation was stopped, kept or not.
  void Settle(bool kept);

  // The meter of the claim running on this thread, or null.
  static SpendingMeter* Active();
  // False, taking nothing, where `bytes` more would pass the limit.
  bool Take(size_t bytes);
  void GiveBack(size_t bytes) { taken -= static_cast<int64_t>(bytes); }

 private:
  PrepareContext& context;
  SpendingMeter* outer;
  int64_t room;
  int64_t taken = 0;     // Less what was given back; negative where a step's old operator went.
  bool stopped = false;  // Whether an allocation would have passed the limit.
};

// Counts a copy that the claim makes for itself beside the library's memory, such as weights in
// XNNPACK's order, against the meter of this thread if any; refuses by Unsupported, and the meter
// then the load, where it would pass the limit.
void CountCopy(size_t bytes);

// A claim with a meter around it.
std::unique_ptr<Step> MeteredClaim(PrepareContext& context,
                                   std::unique_ptr<Step> (*claim)(PrepareContext&));
template <std::unique_ptr<Step> (*claim)(PrepareContext&)>
std::unique_ptr<Step> Metered(PrepareContext& context) {
  return MeteredClaim(context, claim);
}

// Takes what an xnn_create_* function made; null when it failed.
Operator Created(xnn_status status, xnn_operator_t op);

// The sizes that a binding passes to XNNPACK, all fixed at load.
struct Extents {
  size_t batch = 1;
  size_t height = 1;
  size_t width = 1;
  size_t outputHeight = 1;
  size_t outputWidth = 1;
  uint32_t adjustment[2] = {0, 0};  // The rows and columns that a deconvolution adds at the end.
};

// Sets an operator up for the given operands, without running it.
using Bind = xnn_status (*)(xnn_operator_t op, const Extents& extents,
                            std::span<const TensorView> inputs,
                            std::span<const TensorView> outputs);

class XnnpackOperatorStep final : public Step {
 public:
  XnnpackOperatorStep(Operator op, Bind bind, const Extents& extents)
      : op(std::move(op)), bind(bind), extents(extents) {}

  // Binding the same sizes again only moves pointers: it cannot fail and allocates nothing.
  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override;

 private:
  Operator op;
  Bind bind;
  Extents extents;
};

// A step whose operator has been bound once to stand-in buffers of the node's sizes, so that
// XNNPACK builds its tables now rather than in the first run. Null when XNNPACK turns the sizes
// down. The stand-ins hold the counts of floats given, for the first input and output.
std::unique_ptr<Step> BoundStep(Operator op, Bind bind, const Extents& extents, size_t inputCount,
                                size_t outputCount);

// Floats followed by the slack that XNNPACK may read past an operand. Made under a meter, they
// count against it like the library's own memory, and are refused, by Unsupported, where they
// would pass it.
class PaddedFloats {
 public:
  PaddedFloats() = default;
  PaddedFloats(const float* first, size_t count);

  const float* data() const { return values.data(); }

 private:
  std::vector<float> values;
};

// ---- Checks that every claim makes.

// Every present input is FLOAT and holds at least one element.
bool FloatInputs(const PrepareContext& context);
// Every present input is known at load, so the node is folded and its speed does not matter.
bool AllInputsConstant(const PrepareContext& context);
// The values of an input known at load, or null.
const Tensor* Constant(const PrepareContext& context, size_t index);
// What the convolution kernels of our own take: float operands, an input of rank 4 that a run
// gives, and weights of rank 4 known at load, which this returns; null for any other node.
const Tensor* ConstantFilter(const PrepareContext& context);
// The constant bias of `count` values that the node's third input gives, or null where it has
// none; false where it has a bias of another kind.
bool ReadConstantBias(const PrepareContext& context, int64_t count, const float*& bias);
// Whether `next` adds to the step's result, its operand `operand`, a float value of the same shape
// that a run computes, giving a result of that shape too: the sum a step may add as it stores.
bool AddsComputedValueOfSameShape(const PrepareContext& next, size_t operand);

// XNNPACK gives a windowed operator a table of input pointers, one for each tap of each output
// pixel. A table larger than any value the runtime allows would take memory that no limit
// counts, so such a node is declined.
bool TableFits(int64_t outputPixels, int64_t taps);

// The extents of a value: the product of those from `first` to the end, with `first` at most
// the rank.
size_t CountFrom(const Shape& shape, size_t first);

}  // namespace ns_qim::runtime::xnnpack
