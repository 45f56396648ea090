// Einsum: a sum of products over labelled axes, written as an equation such as "bij,bjk->bik".
//
// Every label of the equation becomes one loop: the labels of the output outside, the others
// inside, summed. An operand steps through its elements by one stride per label, the sum of the
// strides of its axes with that label, so a label repeated within an operand walks its diagonal,
// and an axis of 1 against a longer one of the same label broadcasts with stride 0. Floats are
// summed in double precision; integers wrap at their width.
#include <algorithm>
#include <array>
#include <string>
#include <type_traits>

#include "runtime/limits.h"
#include "runtime/operators/indexing.h"

namespace ns_qim::runtime::indexing {
namespace {

// Letters are labels 0 to 51 in the order of their character codes, so that the implicit output
// sorts as the characters do; the axes under an ellipsis are the labels from 52 on.
constexpr int kLetterLabels = 52;

struct Term {
  std::vector<int> before;  // Letters before the ellipsis, or all of them.
  std::vector<int> after;   // Letters after it.
  bool ellipsis = false;
};

Term ParseTerm(std::string_view text) {
  Term term;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (term.ellipsis || text.substr(i, 3) != "...") {
        PrepareContext::Refuse("the equation has a malformed or second ellipsis");
      }
      term.ellipsis = true;
      i += 2;
    } else if (c >= 'A' && c <= 'Z') {
      (term.ellipsis ? term.after : term.before).push_back(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      (term.ellipsis ? term.after : term.before).push_back(26 + c - 'a');
    } else {
      PrepareContext::Refuse("the equation holds '" + std::string(1, c) + "'");
    }
  }
  return term;
}

// The labels of each axis, with `covered` axes under the ellipsis, right-aligned among the
// `ellipsisRank` labels of all ellipses.
std::vector<int> Expand(const Term& term, int64_t covered, int64_t ellipsisRank) {
  std::vector<int> labels = term.before;
  for (int64_t e = ellipsisRank - covered; e < ellipsisRank; ++e) {
    labels.push_back(kLetterLabels + static_cast<int>(e));
  }
  labels.insert(labels.end(), term.after.begin(), term.after.end());
  return labels;
}

struct Plan {
  Shape extents;  // Of each loop, the output's first.
  size_t outputLoops = 0;
  std::vector<int64_t> strides;  // Of operand o in loop d at o * loops + d.
  size_t operands = 0;
};

template <class T>
class EinsumStep final : public Step {
 public:
  // Products and sums of floats in double precision; of integers in 64 unsigned bits, which wrap.
  using Wide = std::conditional_t<std::is_floating_point_v<T>, double, uint64_t>;

  explicit EinsumStep(Plan plan) : plan_(std::move(plan)) {}

  static size_t ScratchBytes(const Plan& plan) {
    return (plan.extents.size() + 2 * plan.operands) * sizeof(int64_t);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    const size_t loops = plan_.extents.size();
    const size_t n = plan_.operands;
    auto* counters = reinterpret_cast<int64_t*>(scratch.data());
    int64_t* bases = counters + loops;
    int64_t* offsets = bases + n;
    std::fill_n(counters, loops + n, 0);
    const int64_t count = ElementCount(std::span(plan_.extents).first(plan_.outputLoops));
    const int64_t sums = ElementCount(std::span(plan_.extents).subspan(plan_.outputLoops));
    T* y = outputs[0].Data<T>();
    if (sums == 0) {  // A summed label of extent 0 leaves every sum empty.
      std::fill_n(y, count, T(0));
      return;
    }
    // The last summed loop runs innermost as a plain strided loop; the odometer steps the rest.
    const size_t last = loops > plan_.outputLoops ? loops - 1 : loops;
    const int64_t run = last < loops ? plan_.extents[last] : 1;
    for (int64_t p = 0; p < count; ++p) {
      std::copy_n(bases, n, offsets);
      Wide sum = 0;
      for (int64_t r = 0; r < sums / run; ++r) {
        sum += RunSum(inputs, offsets, last, run);
        Advance(counters, offsets, plan_.outputLoops, last);
      }
      y[p] = static_cast<T>(sum);
      Advance(counters, bases, 0, plan_.outputLoops);
    }
  }

 private:
  // The sum over loop `loop` (none where it is the loop count) of the products of the operands.
  Wide RunSum(std::span<const TensorView> inputs, const int64_t* offsets, size_t loop,
              int64_t run) const {
    const size_t loops = plan_.extents.size();
    const auto stride = [&](size_t o) {
      return loop < loops ? plan_.strides[o * loops + loop] : int64_t{0};
    };
    Wide sum = 0;
    if (plan_.operands == 2) {
      const T* a = inputs[0].Data<const T>() + offsets[0];
      const T* b = inputs[1].Data<const T>() + offsets[1];
      const int64_t strideA = stride(0);
      const int64_t strideB = stride(1);
      for (int64_t t = 0; t < run; ++t) {
        sum += static_cast<Wide>(a[t * strideA]) * static_cast<Wide>(b[t * strideB]);
      }
      return sum;
    }
    for (int64_t t = 0; t < run; ++t) {
      Wide product = 1;
      for (size_t o = 0; o < plan_.operands; ++o) {
        product *= static_cast<Wide>(inputs[o].Data<const T>()[offsets[o] + t * stride(o)]);
      }
      sum += product;
    }
    return sum;
  }

  // Steps the counters of loops [first, last) as an odometer and moves the offsets with them.
  void Advance(int64_t* counters, int64_t* offsets, size_t first, size_t last) const {
    const size_t loops = plan_.extents.size();
    for (size_t d = last; d-- > first;) {
      for (size_t o = 0; o < plan_.operands; ++o) offsets[o] += plan_.strides[o * loops + d];
      if (++counters[d] < plan_.extents[d]) return;
      for (size_t o = 0; o < plan_.operands; ++o) {
        offsets[o] -= plan_.extents[d] * plan_.strides[o * loops + d];
      }
      counters[d] = 0;
    }
  }

  Plan plan_;
};

struct Labelled {
  std::vector<std::vector<int>> operands;  // The label of each axis of each operand.
  std::vector<int> output;
};

Labelled LabelEquation(const PrepareContext& context) {
  std::string equation;
  for (const char c : context.String("equation", "")) {
    if (c != ' ') equation += c;
  }
  if (equation.empty()) PrepareContext::Refuse("attribute 'equation' is missing or empty");
  const size_t arrow = equation.find("->");
  const std::string left = equation.substr(0, arrow);
  std::vector<Term> terms;
  for (size_t start = 0;;) {
    const size_t comma = left.find(',', start);
    terms.push_back(ParseTerm(std::string_view(left).substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (terms.size() != context.InputCount()) {
    PrepareContext::Refuse("the equation has " + std::to_string(terms.size()) + " terms for " +
                           std::to_string(context.InputCount()) + " operands");
  }
  std::vector<int64_t> covered(terms.size(), 0);
  int64_t ellipsisRank = 0;
  for (size_t i = 0; i < terms.size(); ++i) {
    const auto rank = static_cast<int64_t>(context.Input(i).shape.size());
    const auto letters = static_cast<int64_t>(terms[i].before.size() + terms[i].after.size());
    if (terms[i].ellipsis ? letters > rank : letters != rank) {
      PrepareContext::Refuse("term " + std::to_string(i) + " does not label an operand of rank " +
                             std::to_string(rank));
    }
    covered[i] = rank - letters;
    ellipsisRank = std::max(ellipsisRank, covered[i]);
  }
  Labelled labelled;
  std::array<int, kLetterLabels> uses{};
  for (size_t i = 0; i < terms.size(); ++i) {
    labelled.operands.push_back(Expand(terms[i], covered[i], ellipsisRank));
    for (const int label : labelled.operands.back()) {
      if (label < kLetterLabels) ++uses[static_cast<size_t>(label)];
    }
  }
  if (arrow == std::string::npos) {
    // The axes under the ellipsis, then each letter used once, in order.
    labelled.output = Expand(Term{{}, {}, true}, ellipsisRank, ellipsisRank);
    for (int label = 0; label < kLetterLabels; ++label) {
      if (uses[static_cast<size_t>(label)] == 1) labelled.output.push_back(label);
    }
    return labelled;
  }
  const Term output = ParseTerm(std::string_view(equation).substr(arrow + 2));
  if (!output.ellipsis && ellipsisRank > 0) {
    PrepareContext::Refuse("the output omits the axes under the ellipsis");
  }
  labelled.output = Expand(output, output.ellipsis ? ellipsisRank : 0, ellipsisRank);
  for (size_t i = 0; i < labelled.output.size(); ++i) {
    const int label = labelled.output[i];
    const bool repeated =
        std::find(labelled.output.begin(), labelled.output.begin() + static_cast<ptrdiff_t>(i),
                  label) != labelled.output.begin() + static_cast<ptrdiff_t>(i);
    if (repeated) PrepareContext::Refuse("the output repeats a label");
    if (label < kLetterLabels && uses[static_cast<size_t>(label)] == 0) {
      PrepareContext::Refuse("the output has a label that no operand has");
    }
  }
  return labelled;
}

// Numbers the loops, the output's labels first, and finds each label's extent and strides.
Plan PlanLoops(const PrepareContext& context, const Labelled& labelled) {
  std::vector<int> order = labelled.output;
  for (const std::vector<int>& labels : labelled.operands) {
    for (const int label : labels) {
      if (std::find(order.begin(), order.end(), label) == order.end()) order.push_back(label);
    }
  }
  Plan plan;
  plan.outputLoops = labelled.output.size();
  plan.operands = labelled.operands.size();
  plan.extents.assign(order.size(), 1);
  for (size_t i = 0; i < labelled.operands.size(); ++i) {
    const Shape& shape = context.Input(i).shape;
    for (size_t a = 0; a < shape.size(); ++a) {
      const auto loop = static_cast<size_t>(
          std::find(order.begin(), order.end(), labelled.operands[i][a]) - order.begin());
      int64_t& extent = plan.extents[loop];
      if (extent == 1) {
        extent = shape[a];
      } else if (shape[a] != 1 && shape[a] != extent) {
        PrepareContext::Refuse("a label stands for extents " + std::to_string(extent) + " and " +
                               std::to_string(shape[a]));
      }
    }
  }
  plan.strides.assign(plan.operands * order.size(), 0);
  for (size_t i = 0; i < labelled.operands.size(); ++i) {
    const Shape& shape = context.Input(i).shape;
    int64_t stride = 1;
    for (size_t a = shape.size(); a-- > 0;) {
      const auto loop = static_cast<size_t>(
          std::find(order.begin(), order.end(), labelled.operands[i][a]) - order.begin());
      if (shape[a] == plan.extents[loop]) plan.strides[i * order.size() + loop] += stride;
      stride *= shape[a];
    }
  }
  return plan;
}

}  // namespace

std::unique_ptr<Step> PrepareEinsum(PrepareContext& context) {
  if (context.InputCount() == 0) PrepareContext::Refuse("there is no operand");
  const DataType type = context.Input(0).type;
  if (type == DataType::BOOL) PrepareContext::Refuse("the operands are booleans");
  for (size_t i = 1; i < context.InputCount(); ++i) {
    if (context.Input(i).type != type) PrepareContext::Refuse("the operands differ in type");
  }
  const Plan plan = PlanLoops(context, LabelEquation(context));
  const Shape shape(plan.extents.begin(),
                    plan.extents.begin() + static_cast<ptrdiff_t>(plan.outputLoops));
  if (shape.size() > static_cast<size_t>(kMaxRank)) {
    PrepareContext::Refuse("the output would have more than " + std::to_string(kMaxRank) + " axes");
  }
  // Each step of every loop multiplies one element of each operand. The count stops at the limit,
  // and an extent is at most 2^25, so it cannot overflow on the way.
  int64_t work = static_cast<int64_t>(plan.operands);
  for (const int64_t extent : plan.extents) {
    work *= extent;
    if (work > kMaxWorkPerRun) {
      PrepareContext::Refuse("the sum of products would take more than " +
                             PowerOfTwoText(kMaxWorkPerRun) + " operations");
    }
  }
  if (ElementCount(shape) == 0) {
    context.SetOutputConstant(0, Tensor(type, shape));
    return nullptr;
  }
  context.AddWork(std::max<int64_t>(work, ElementCount(shape)));
  context.RequestScratch(EinsumStep<float>::ScratchBytes(plan));
  context.SetOutput(0, type, shape);
  return WithElementType(type, [&]<class T>(T*) -> std::unique_ptr<Step> {
    return std::make_unique<EinsumStep<T>>(plan);
  });
}

}  // namespace ns_qim::runtime::indexing
