// BitwiseNot, BitwiseAnd, BitwiseOr and BitwiseXor (opset 18) on integers of every width,
// broadcasting.
#include <cstdint>
#include <span>

#include "runtime/operator.h"
#include "runtime/operators/elementwise_families.h"
#include "runtime/operators/elementwise_steps.h"

namespace ns_qim::runtime {
namespace {

struct Bitwise {
  static constexpr TypeSet kTypes = kIntegerTypes;
  template <class T>
  using Result = T;
};

// The operands are promoted to int before the operation; cast back, the result keeps the type's
// own bits.
struct BitwiseNot : Bitwise {
  template <class T>
  T operator()(T x) const {
    return static_cast<T>(~x);
  }
};

struct BitwiseAnd : Bitwise {
  template <class T>
  T operator()(T a, T b) const {
    return static_cast<T>(a & b);
  }
};

struct BitwiseOr : Bitwise {
  template <class T>
  T operator()(T a, T b) const {
    return static_cast<T>(a | b);
  }
};

struct BitwiseXor : Bitwise {
  template <class T>
  T operator()(T a, T b) const {
    return static_cast<T>(a ^ b);
  }
};

constexpr OperatorEntry kOperators[] = {
    {"BitwiseNot", PrepareUnary<BitwiseNot>, 18},
    {"BitwiseAnd", PrepareBinary<BitwiseAnd>, 18},
    {"BitwiseOr", PrepareBinary<BitwiseOr>, 18},
    {"BitwiseXor", PrepareBinary<BitwiseXor>, 18},
};

}  // namespace

std::span<const OperatorEntry> BitwiseOperators() { return kOperators; }

}  // namespace ns_qim::runtime
