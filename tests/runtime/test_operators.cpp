/*
 * Gives the runtime tests a small set of operators whose arithmetic can be checked by hand. A
 * prepare function declares its output to the context and returns the step that computes it, or
 * null where the output is an alias or a constant. With claims asked for, Scale can instead become
 * a channels-last step that also takes over a following Add. Some steps leave traces in variables
 * shared by all tests of the process, and the Take functions hand these out and clear them.
 */
#include "tests/runtime/test_operators.h"

#include <algorithm>
#include <utility>

namespace ns_qim::test {
namespace {

using runtime::DataType;
using runtime::ElementCount;
using runtime::Layout;
using runtime::OperatorEntry;
using runtime::PrepareContext;
using runtime::Shape;
using runtime::Step;
using runtime::TensorView;

int doubleRuns = 0;
std::vector<FinishedShapes> finishes;
int runsOverAddend = 0;

// A step from a function over its operands.
template <class Function>
class Lambda final : public Step {
 public:
  explicit Lambda(Function function) : function(function) {}
  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    function(inputs, outputs);
  }

 private:
  Function function;
};

template <class Function>
std::unique_ptr<Step> MakeStep(Function function) {
  return std::make_unique<Lambda<Function>>(function);
}

std::unique_ptr<Step> PrepareScale(PrepareContext& context) {
  context.SetOutput(0, DataType::FLOAT, context.Input(0).shape);
  return MakeStep([](auto inputs, auto outputs) {
    const TensorView& x = inputs[0];
    const int64_t channels = x.shape[1];
    // Elements of one channel in one batch item, with the channel on axis 1; the first two extents
    // must not be 0. For [1, 3, 2, 2] it is 12 / 3 = 4, so element 5 lies in channel 5 / 4 = 1 and
    // is multiplied by 2.
    const int64_t positions = x.Count() / (x.shape[0] * channels);
    for (int64_t i = 0; i < x.Count(); ++i) {
      outputs[0].template Data<float>()[i] =
          x.Data<float>()[i] * static_cast<float>(i / positions % channels + 1);
    }
  });
}

// Channels last, and it takes over an Add without broadcasting that follows it.
class ClaimedScale final : public Step {
 public:
  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const TensorView& x = inputs[0];
    const int64_t channels = x.shape.back();
    // Equal addresses mean that the result was placed in the addend's memory, which
    // WriteResultOver permits.
    if (adds && inputs[1].data == outputs[0].data) ++runsOverAddend;
    for (int64_t i = 0; i < x.Count(); ++i) {
      const float sum = adds ? inputs[1].Data<float>()[i] : 0.0F;
      outputs[0].Data<float>()[i] = x.Data<float>()[i] * static_cast<float>(i % channels + 1) + sum;
    }
  }

  bool Absorb(PrepareContext& next, size_t operand) override {
    // operand is the input of the Add that this step's result feeds, so 1 - operand picks the
    // other addend. A second Add is refused, since Run reads a single addend. A refusal leaves the
    // step unchanged.
    if (adds || next.OpType() != "Add" || next.InputCount() != 2 ||
        next.Input(1 - operand).shape != next.DeclaredShape(0)) {
      return false;
    }
    adds = true;
    return true;
  }

  // Each element of the sum is read just before the result's element at the same place is
  // written.
  bool WriteResultOver(size_t input) override { return adds && input == 1; }

  void Finish(std::span<const Shape> inputs, std::span<const Shape> outputs) override {
    finishes.push_back({{inputs.begin(), inputs.end()}, {outputs.begin(), outputs.end()}});
  }

 private:
  bool adds = false;
};

std::unique_ptr<Step> ClaimScale(PrepareContext& context) {
  // Declines before anything is set on the context, which leaves a tensor such as [1, 2] to the
  // plain Scale.
  if (context.Input(0).shape.size() < 3) return nullptr;
  context.SetInputLayout(0, Layout::CHANNELS_LAST);
  context.SetOutputLayout(0, Layout::CHANNELS_LAST);
  return std::make_unique<ClaimedScale>();
}

// Walks the output and finds each input's element by its index, with extents of 1 repeated.
std::unique_ptr<Step> PrepareAdd(PrepareContext& context) {
  Shape a = context.Input(0).shape;
  Shape b = context.Input(1).shape;
  if (a.size() < b.size()) std::swap(a, b);
  // Shapes line up at their last axes: [2] beside [1, 3, 2, 2] becomes [1, 1, 1, 2]. The swap
  // above touches only these local copies, not the order of the step's inputs.
  b.insert(b.begin(), a.size() - b.size(), 1);
  for (size_t i = 0; i < a.size(); ++i) a[i] = std::max(a[i], b[i]);
  context.SetOutput(0, DataType::FLOAT, a);
  // The walk treats all axes alike and reads the shapes from the views at run time, so it does not
  // depend on which axis holds the channels.
  context.SetLayoutFree();
  return MakeStep([](auto inputs, auto outputs) {
    const TensorView& out = outputs[0];
    const size_t rank = out.shape.size();
    std::vector<int64_t> index(rank);
    for (int64_t i = 0; i < out.Count(); ++i) {
      float sum = 0;
      for (const TensorView& in : inputs) {
        int64_t offset = 0;
        for (size_t axis = 0; axis < rank; ++axis) {
          // An extent of 1 ignores its index, which repeats the element: input shape [1, 3, 1, 1]
          // at index [0, 2, 1, 1] gives offset 2.
          offset = offset * in.shape[axis] + (in.shape[axis] == 1 ? 0 : index[axis]);
        }
        sum += in.template Data<float>()[offset];
      }
      out.template Data<float>()[i] = sum;
      // Counts up like an odometer: with shape [2, 3], index [0, 2] wraps its last axis to 0 and
      // carries to [1, 0]. The loop ends at the first axis that does not wrap.
      for (size_t axis = rank; axis-- > 0 && ++index[axis] == out.shape[axis];) index[axis] = 0;
    }
  });
}

std::unique_ptr<Step> PrepareView(PrepareContext& context) {
  context.SetOutputAlias(0, 0, context.Ints("shape"));
  return nullptr;
}

std::unique_ptr<Step> PrepareDouble(PrepareContext& context) {
  context.SetOutput(0, DataType::FLOAT, context.Input(0).shape);
  context.AddWork(ElementCount(context.Input(0).shape));
  return MakeStep([](auto inputs, auto outputs) {
    ++doubleRuns;
    for (int64_t i = 0; i < inputs[0].Count(); ++i) {
      outputs[0].template Data<float>()[i] = 2 * inputs[0].template Data<float>()[i];
    }
  });
}

std::unique_ptr<Step> PrepareSize(PrepareContext& context) {
  runtime::Tensor size(DataType::FLOAT, {1});
  // Depends on the shape alone, so the result is known without a run and needs no step: [1, 3, 2,
  // 2] gives 12.
  size.Data<float>()[0] = static_cast<float>(ElementCount(context.Input(0).shape));
  context.SetOutputConstant(0, std::move(size));
  return nullptr;
}

std::unique_ptr<Step> PrepareTruncate(PrepareContext& context) {
  context.SetOutput(0, DataType::INT64, context.Input(0).shape);
  return MakeStep([](auto inputs, auto outputs) {
    for (int64_t i = 0; i < inputs[0].Count(); ++i) {
      outputs[0].template Data<int64_t>()[i] =
          static_cast<int64_t>(inputs[0].template Data<float>()[i]);
    }
  });
}

std::unique_ptr<Step> PreparePositive(PrepareContext& context) {
  context.SetOutput(0, DataType::BOOL, context.Input(0).shape);
  return MakeStep([](auto inputs, auto outputs) {
    for (int64_t i = 0; i < inputs[0].Count(); ++i) {
      outputs[0].template Data<uint8_t>()[i] = inputs[0].template Data<float>()[i] > 0;
    }
  });
}

std::unique_ptr<Step> PrepareBroken(PrepareContext& context) {
  context.SetOutput(0, DataType::FLOAT, context.Input(0).shape);
  return MakeStep([](auto inputs, auto outputs) {
    std::copy_n(inputs[0].template Data<float>(), inputs[0].Count(),
                outputs[0].template Data<float>());
    if (inputs[0].template Data<float>()[0] < 0) runtime::ReportFailedRun();
  });
}

std::unique_ptr<Step> PreparePicky(PrepareContext& context) {
  PrepareContext::Refuse("mode '" + context.String("mode", "") + "' is not supported");
}

constexpr OperatorEntry kOperators[] = {
    {"Scale", PrepareScale},           {"Add", PrepareAdd},     {"View", PrepareView},
    {"Double", PrepareDouble, 11, 17}, {"Size", PrepareSize},   {"Truncate", PrepareTruncate},
    {"Positive", PreparePositive},     {"Picky", PreparePicky}, {"Broken", PrepareBroken},
};
constexpr runtime::ClaimEntry kClaims[] = {{"Scale", ClaimScale}};

}  // namespace

const runtime::OperatorSet& TestOperators(bool withClaims) {
  // Function statics, so the returned references stay valid for later calls. Both sets share the
  // operators and differ in their claims alone.
  static const runtime::OperatorSet plain{{kOperators}, {}};
  static const runtime::OperatorSet claimed{{kOperators}, kClaims};
  return withClaims ? claimed : plain;
}

int DoubleRuns() { return doubleRuns; }

std::vector<FinishedShapes> TakeScaleFinishes() { return std::exchange(finishes, {}); }

int TakeRunsOverAddend() { return std::exchange(runsOverAddend, 0); }

}  // namespace ns_qim::test
