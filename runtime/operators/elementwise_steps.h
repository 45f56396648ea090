// Steps that apply one function to every element, or to every pair of broadcast elements, and
// the prepare functions that pick them by type.
//
// A function is a small struct, called with the element types; the kernels below are
// templates over it, so each loop is compiled for one operator and one type, with no call per
// element. Every step here is free of layout: it sees physical shapes and broadcasts by them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/element_types.h"
#include "runtime/operator.h"
#include "runtime/operators/elementwise_loops.h"
#include "runtime/work_prices.h"

namespace ns_qim::runtime {

[[noreturn]] inline void RefuseType(DataType type) {
  PrepareContext::Refuse(std::string("elements of type ") + TypeName(type) + " are not supported");
}

// A function with attributes builds itself from the node; one without is default-constructed.
template <class Function>
Function FunctionOf(const PrepareContext& context) {
  if constexpr (requires { Function::FromNode(context); }) {
    return Function::FromNode(context);
  } else {
    return Function{};
  }
}

// ---- Kernels over one run.

template <class Function, class A, class B, class Out>
void BinaryRow(const Function& function, int64_t length, const A* a, bool aRuns, const B* b,
               bool bRuns, Out* out) {
  if (aRuns && bRuns) {
    for (int64_t i = 0; i < length; ++i) out[i] = function(a[i], b[i]);
  } else if (aRuns) {
    const B value = *b;
    for (int64_t i = 0; i < length; ++i) out[i] = function(a[i], value);
  } else if (bRuns) {
    const A value = *a;
    for (int64_t i = 0; i < length; ++i) out[i] = function(value, b[i]);
  } else {
    std::fill_n(out, length, function(*a, *b));
  }
}

// Short runs cost a loop each. Where every operand has the output's shape, is one row repeated
// everywhere or is one value, as a per-channel operand is beside channels-last values, the
// repeated rows are tiled on the stack and the walk becomes a few long runs.
constexpr int64_t kShortRun = 64;
constexpr int64_t kTile = 512;  // Elements of a tile: a few KiB of stack.

inline bool TilesShortRows(const LoopNest& nest) {
  if (nest.rank < 2 || nest.InnerExtent() >= kShortRun || nest.Empty()) return false;
  bool row = false;
  for (int k = 1; k < nest.operands; ++k) {
    const Stepping stepping = SteppingOf(nest, k);
    if (stepping == Stepping::MIXED) return false;
    row = row || stepping == Stepping::ROW;
  }
  return row;
}

// The source of an operand's runs when tiled: the operand itself, or its row repeated in `tile`.
template <class T>
const T* TiledSource(const T* values, Stepping stepping, int64_t length, int64_t chunk, T* tile) {
  if (stepping != Stepping::ROW) return values;
  for (int64_t i = 0; i < chunk; i += length) std::copy_n(values, length, tile + i);
  return tile;
}

// out = function(a, b), broadcast as the nest says. Only floats, the values of images, have the
// tiled form: integers are mostly shapes and indices, where its code would cost more than it gains.
template <class Function, class A, class B, class Out>
void BroadcastBinary(const Function& function, const LoopNest& nest, const A* a, const B* b,
                     Out* out) {
  constexpr bool kTiled = std::is_same_v<A, float> && std::is_same_v<B, float>;
  if (kTiled && TilesShortRows(nest)) {
    const int64_t length = nest.InnerExtent();
    const int64_t chunk = kTile / length * length;
    const Stepping aStepping = SteppingOf(nest, 1);
    const Stepping bStepping = SteppingOf(nest, 2);
    A aTile[kTile];
    B bTile[kTile];
    const A* aSource = TiledSource(a, aStepping, length, chunk, aTile);
    const B* bSource = TiledSource(b, bStepping, length, chunk, bTile);
    const int64_t count = nest.Count();
    for (int64_t start = 0; start < count; start += chunk) {
      BinaryRow(function, std::min(chunk, count - start),
                aStepping == Stepping::FULL ? a + start : aSource, aStepping != Stepping::SCALAR,
                bStepping == Stepping::FULL ? b + start : bSource, bStepping != Stepping::SCALAR,
                out + start);
    }
    return;
  }
  const bool aRuns = nest.InnerStride(1) != 0;
  const bool bRuns = nest.InnerStride(2) != 0;
  Walk(nest, [&](int64_t length, const int64_t* offset) {
    BinaryRow(function, length, a + offset[1], aRuns, b + offset[2], bRuns, out + offset[0]);
  });
}

// ---- Steps.

template <class Function, class In, class Out>
class UnaryStep final : public Step {
 public:
  explicit UnaryStep(Function function) : function_(std::move(function)) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte>) override {
    const In* in = inputs[0].Data<const In>();
    Out* out = outputs[0].Data<Out>();
    const int64_t count = outputs[0].Count();
    // A function may offer a loop of its own, for a form that the compiler vectorizes better.
    if constexpr (requires { function_.Block(in, out, count); }) {
      function_.Block(in, out, count);
    } else {
      for (int64_t i = 0; i < count; ++i) out[i] = function_(in[i]);
    }
  }

 private:
  Function function_;
};

template <class Function, class A, class B, class Out>
class BinaryStep final : public Step {
 public:
  explicit BinaryStep(Function function) : function_(std::move(function)) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte>) override {
    const LoopNest nest = BroadcastNest(outputs[0].shape, {inputs[0].shape, inputs[1].shape});
    BroadcastBinary(function_, nest, inputs[0].Data<const A>(), inputs[1].Data<const B>(),
                    outputs[0].Data<Out>());
  }

 private:
  Function function_;
};

// Folds any number of operands into the output, two at a time; the output takes the place of
// the first operand from the third on. `divide` turns a sum into a mean.
template <class Function, class T>
class VariadicStep final : public Step {
 public:
  VariadicStep(Function function, bool divide) : function_(std::move(function)), divide_(divide) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte>) override {
    const TensorView& output = outputs[0];
    T* out = output.Data<T>();
    if (inputs.size() == 1) {
      std::copy_n(inputs[0].Data<const T>(), output.Count(), out);
      return;
    }
    for (size_t k = 1; k < inputs.size(); ++k) {
      const TensorView& first = k == 1 ? inputs[0] : output;
      const LoopNest nest = BroadcastNest(output.shape, {first.shape, inputs[k].shape});
      BroadcastBinary(function_, nest, first.Data<const T>(), inputs[k].Data<const T>(), out);
    }
    if constexpr (std::is_floating_point_v<T>) {
      if (!divide_) return;
      const T count = static_cast<T>(inputs.size());
      const int64_t n = output.Count();
      for (int64_t i = 0; i < n; ++i) out[i] /= count;
    }
  }

 private:
  Function function_;
  bool divide_;
};

// ---- Prepare functions.

// The element types a function takes: its kTypes, or for one written with the flags kFloats,
// kIntegers and kBools, FLOAT, INT64 and BOOL as they say. A function of one operand without
// kFloats takes FLOAT. The flags are kept so that such functions still build.
template <class Function>
constexpr TypeSet TypesOf() {
  if constexpr (requires { Function::kTypes; }) {
    return Function::kTypes;
  } else {
    TypeSet types = kFloatType;
    if constexpr (requires { Function::kFloats; }) types = Function::kFloats ? kFloatType : 0;
    if constexpr (requires { Function::kIntegers; }) {
      if (Function::kIntegers) types |= TypeBit(DataType::INT64);
    }
    if constexpr (requires { Function::kBools; }) {
      if (Function::kBools) types |= kBoolType;
    }
    return types;
  }
}

// The type a step computes T in. A function with kSignFree set gives the same bits for a signed
// integer as for the unsigned one of its width (wrapping +, - and *, equality), so it is compiled
// for the unsigned types alone.
template <class Function, class T>
auto ComputedIn() {
  if constexpr (requires { Function::kSignFree; }) {
    if constexpr (Function::kSignFree && std::is_integral_v<T> && !std::is_same_v<T, Bool>) {
      return static_cast<std::make_unsigned_t<T>*>(nullptr);
    } else {
      return static_cast<T*>(nullptr);
    }
  } else {
    return static_cast<T*>(nullptr);
  }
}
template <class Function, class T>
using ComputedType = std::remove_pointer_t<decltype(ComputedIn<Function, T>())>;

// For a function of one operand that keeps its type, one of Function::kTypes.
template <class Function>
std::unique_ptr<Step> PrepareUnary(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  const Function function = FunctionOf<Function>(context);
  std::unique_ptr<Step> step;
  VisitType<TypesOf<Function>()>(
      x.type, [&]<class T>(T*) { step = std::make_unique<UnaryStep<Function, T, T>>(function); });
  if (!step) RefuseType(x.type);
  context.SetOutput(0, x.type, x.shape);
  context.SetLayoutFree();
  context.AddWork(ElementWork(context.OpType(), ElementCount(x.shape)));
  return step;
}

// For a function of two operands of one type among Function::kTypes, with a result of type
// Function::Result<T>.
template <class Function>
std::unique_ptr<Step> PrepareBinary(PrepareContext& context) {
  if (context.InputCount() != 2) PrepareContext::Refuse("two operands are needed");
  const DataType type = context.Input(0).type;
  if (context.Input(1).type != type) {
    PrepareContext::Refuse(std::string("operands of types ") + TypeName(type) + " and " +
                           TypeName(context.Input(1).type) + " do not combine");
  }
  const Function function = FunctionOf<Function>(context);
  std::unique_ptr<Step> step;
  DataType result = type;
  VisitType<TypesOf<Function>()>(type, [&]<class T>(T*) {
    using Out = typename Function::template Result<T>;
    using Computed = ComputedType<Function, T>;
    using ComputedOut = typename Function::template Result<Computed>;
    step = std::make_unique<BinaryStep<Function, Computed, Computed, ComputedOut>>(function);
    result = TypeOf<Out>();
  });
  if (!step) RefuseType(type);
  DeclareBroadcast(context, result);
  return step;
}

}  // namespace ns_qim::runtime
