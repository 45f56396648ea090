// BitwiseAnd, BitwiseOr and BitwiseXor (opset 18) on integers, broadcasting.
//
// Each integer is held sign- or zero-extended to 64 bits, and these three act on each bit alone,
// so the low bits of the result are those of the narrower type whatever width the graph gave.
// BitwiseNot would set the high bits of an unsigned value, and is left out until unsigned values
// are held at their own width.
#include <cstdint>
#include <span>

#include "runtime/operator.h"
#include "runtime/operators/elementwise_families.h"
#include "runtime/operators/elementwise_steps.h"

namespace ns_qim::runtime {
namespace {

struct Bitwise {
  static constexpr bool kFloats = false;
  static constexpr bool kIntegers = true;
  static constexpr bool kBools = false;
  template <class T>
  using Result = T;
};

struct BitwiseAnd : Bitwise {
  int64_t operator()(int64_t a, int64_t b) const { return a & b; }
};

struct BitwiseOr : Bitwise {
  int64_t operator()(int64_t a, int64_t b) const { return a | b; }
};

struct BitwiseXor : Bitwise {
  int64_t operator()(int64_t a, int64_t b) const { return a ^ b; }
};

constexpr OperatorEntry kOperators[] = {
    {"BitwiseAnd", PrepareBinary<BitwiseAnd>, 18},
    {"BitwiseOr", PrepareBinary<BitwiseOr>, 18},
    {"BitwiseXor", PrepareBinary<BitwiseXor>, 18},
};

}  // namespace

std::span<const OperatorEntry> BitwiseOperators() { return kOperators; }

}  // namespace ns_qim::runtime
