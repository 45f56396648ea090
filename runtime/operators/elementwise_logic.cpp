// Comparisons, which give BOOL, the logic of BOOL operands, and Where, which chooses by one.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "runtime/operator.h"
#include "runtime/operators/elementwise_families.h"
#include "runtime/operators/elementwise_steps.h"

namespace ns_qim::runtime {
namespace {

// Ordered comparisons of numbers; Equal takes BOOL operands too. A NaN is unequal to everything.
struct Ordered {
  // The four ordering comparisons inherit this set, which leaves BOOL out; Equal hides it with its
  // own.
  static constexpr TypeSet kTypes = kNumberTypes;
  template <class>
  using Result = Bool;
};

struct Equal : Ordered {
  static constexpr TypeSet kTypes = kAllTypes;
  // Integers of one width are equal exactly when their bits are, whether read as signed or
  // unsigned. Ordering has no such freedom: the byte 0xFF is below 0x01 as -1 but above it as 255,
  // so the other comparisons do not declare this.
  static constexpr bool kSignFree = true;
  template <class T>
  Bool operator()(T a, T b) const {
    return a == b;
  }
};

struct Greater : Ordered {
  template <class T>
  Bool operator()(T a, T b) const {
    return a > b;
  }
};

struct Less : Ordered {
  template <class T>
  Bool operator()(T a, T b) const {
    return a < b;
  }
};

// Not the negation of Less: with a NaN operand both give false. The same holds for LessOrEqual and
// Greater.
struct GreaterOrEqual : Ordered {
  template <class T>
  Bool operator()(T a, T b) const {
    return a >= b;
  }
};

struct LessOrEqual : Ordered {
  template <class T>
  Bool operator()(T a, T b) const {
    return a <= b;
  }
};

struct Logical {
  static constexpr TypeSet kTypes = kBoolType;
  template <class T>
  using Result = T;
};

struct And : Logical {
  Bool operator()(Bool a, Bool b) const { return a && b; }
};

struct Or : Logical {
  Bool operator()(Bool a, Bool b) const { return a || b; }
};

struct Xor : Logical {
  Bool operator()(Bool a, Bool b) const { return a != b; }
};

struct Not {
  Bool operator()(Bool a) const { return !a; }
};

std::unique_ptr<Step> PrepareNot(PrepareContext& context) {
  // Not has neither kTypes nor Result, so the type check, the output and the work are declared
  // here by hand. With a single operand there is no broadcast, and the output takes the input's
  // shape unchanged.
  const ValueInfo& x = context.Input(0);
  if (x.type != DataType::BOOL) RefuseType(x.type);
  context.SetOutput(0, x.type, x.shape);
  context.SetLayoutFree();
  context.AddWork(ElementWork(context.OpType(), ElementCount(x.shape)));
  return std::make_unique<UnaryStep<Not, Bool, Bool>>(Not{});
}

// ---- Where(condition, x, y), all three broadcast.

template <class T>
void WhereRow(int64_t length, const Bool* condition, bool conditionRuns, const T* x, int64_t xStep,
              const T* y, int64_t yStep, T* out) {
  // A condition that stands still along the row decides for all of it, so it is read once and the
  // row becomes a plain copy, or a fill when the chosen source stands still too.
  if (!conditionRuns) {
    const T* source = *condition ? x : y;
    if ((*condition ? xStep : yStep) != 0) {
      std::copy_n(source, length, out);
    } else {
      std::fill_n(out, length, *source);
    }
  } else if (xStep != 0 && yStep != 0) {
    // The innermost stride of a broadcast operand is 0 or 1, so a nonzero step means consecutive
    // elements and the multiplication by the step can be left out.
    for (int64_t i = 0; i < length; ++i) out[i] = condition[i] ? x[i] : y[i];
  } else {
    // At least one choice stands still here: its step of 0 keeps the index at its first element
    // while the other advances with i.
    for (int64_t i = 0; i < length; ++i) out[i] = condition[i] ? x[i * xStep] : y[i * yStep];
  }
}

template <class T>
class WhereStep final : public Step {
 public:
  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte>) override {
    // Operand 0 of the nest is the output, so the condition, x and y are operands 1, 2 and 3 in
    // the offsets and strides below. Reordering the list here would mix them up.
    const LoopNest nest =
        BroadcastNest(outputs[0].shape, {inputs[0].shape, inputs[1].shape, inputs[2].shape});
    const Bool* condition = inputs[0].Data<const Bool>();
    const T* x = inputs[1].Data<const T>();
    const T* y = inputs[2].Data<const T>();
    T* out = outputs[0].Data<T>();
    Walk(nest, [&](int64_t length, const int64_t* offset) {
      WhereRow(length, condition + offset[1], nest.InnerStride(1) != 0, x + offset[2],
               nest.InnerStride(2), y + offset[3], nest.InnerStride(3), out + offset[0]);
    });
  }
};

std::unique_ptr<Step> PrepareWhere(PrepareContext& context) {
  // Run indexes three inputs without looking at their number, so the count is settled here.
  if (context.InputCount() != 3) PrepareContext::Refuse("three operands are needed");
  if (context.Input(0).type != DataType::BOOL) {
    PrepareContext::Refuse(std::string("a condition of type ") + TypeName(context.Input(0).type) +
                           " is not supported");
  }
  const DataType type = context.Input(1).type;
  if (context.Input(2).type != type) {
    PrepareContext::Refuse(std::string("choices of types ") + TypeName(type) + " and " +
                           TypeName(context.Input(2).type) + " do not combine");
  }
  // The condition's shape takes part as well: a condition of (2, 1) with x of (3) and a scalar y
  // gives (2, 3). The output type is that of the choices, not the condition's BOOL.
  DeclareBroadcast(context, type);
  // Choosing moves elements without reading them, so one step serves each element size.
  switch (ElementSize(type)) {
    case 1:
      return std::make_unique<WhereStep<uint8_t>>();
    case 2:
      return std::make_unique<WhereStep<uint16_t>>();
    case 4:
      return std::make_unique<WhereStep<uint32_t>>();
    // INT64 and UINT64 come here. A new type of another width would too, and would need a case of
    // its own.
    default:
      return std::make_unique<WhereStep<uint64_t>>();
  }
}

constexpr OperatorEntry kOperators[] = {
    {"Equal", PrepareBinary<Equal>, 7},
    {"Greater", PrepareBinary<Greater>, 7},
    {"Less", PrepareBinary<Less>, 7},
    {"GreaterOrEqual", PrepareBinary<GreaterOrEqual>, 12},
    {"LessOrEqual", PrepareBinary<LessOrEqual>, 12},
    {"Not", PrepareNot, 1},
    {"And", PrepareBinary<And>, 7},
    {"Or", PrepareBinary<Or>, 7},
    {"Xor", PrepareBinary<Xor>, 7},
    {"Where", PrepareWhere, 9},
};

}  // namespace

std::span<const OperatorEntry> LogicOperators() { return kOperators; }

}  // namespace ns_qim::runtime
