// BitShift: unsigned integers shifted left or right by an amount that may differ per element.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "runtime/operator.h"
#include "runtime/operators/elementwise_families.h"
#include "runtime/operators/elementwise_steps.h"

namespace ns_qim::runtime {
namespace {

// Bits shifted out are lost, and a shift by the width or more leaves none: the result is 0, where
// a C++ shift that far would be undefined.
template <bool kLeft>
struct Shift {
  static constexpr TypeSet kTypes = kUnsigned8To64;
  template <class T>
  using Result = T;
  template <class T>
  T operator()(T x, T amount) const {
    if (amount >= sizeof(T) * 8) return 0;
    // Promoted to the wider of T and unsigned, where a shift by less than T's width is defined.
    const auto wide = static_cast<Carrier<T>>(x);
    return static_cast<T>(kLeft ? wide << amount : wide >> amount);
  }
};

std::unique_ptr<Step> PrepareBitShift(PrepareContext& context) {
  const std::string direction = context.String("direction", "");
  if (direction == "LEFT") return PrepareBinary<Shift<true>>(context);
  if (direction == "RIGHT") return PrepareBinary<Shift<false>>(context);
  PrepareContext::Refuse("direction '" + direction + "' is neither LEFT nor RIGHT");
}

constexpr OperatorEntry kOperators[] = {
    {"BitShift", PrepareBitShift, 11},
};

}  // namespace

std::span<const OperatorEntry> BitOperators() { return kOperators; }

}  // namespace ns_qim::runtime
