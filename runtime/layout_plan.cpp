// Which layout each value lies in, and the transposes between them.
//
// Primitive-library steps ask for channels last; plain steps want row-major. A step that
// broadcasts by position can take either, and takes the one in which more of the elements it
// reads already lie. So a chain of convolutions, activations and sums stays channels last from
// its first convolution to its last, and a transpose stands only where the chain meets a step that
// wants the other layout: a plain operator, a view, or a result of the graph.
#include "runtime/layout_plan.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "runtime/layout.h"
#include "runtime/limits.h"
#include "runtime/refusal.h"

namespace ns_qim::runtime {

using Kind = OutputDeclaration::Kind;

LayoutPlan::LayoutPlan(size_t graphValues, int64_t heldBytes)
    : values(graphValues), modelBytes(heldBytes) {}

void LayoutPlan::Record(const GraphNode& node, const NodeRequests& requests,
                        std::unique_ptr<Step> step) {
  PendingStep pending;
  pending.step = std::move(step);
  pending.inputs = node.inputs;
  pending.outputs = node.outputs;
  pending.scratchBytes = requests.scratchBytes;
  pending.work = requests.work;

  size_t rank = 0;
  if (requests.layoutFree) {
    for (const int32_t input : node.inputs) {
      if (input != kAbsent) rank = std::max(rank, values[input].info.shape.size());
    }
    for (const OutputDeclaration& output : requests.outputs)
      rank = std::max(rank, output.shape.size());
  }
  const Layout broadcast =
      requests.layoutFree ? BroadcastLayout(node, requests, rank) : Layout::ROW_MAJOR;

  for (size_t i = 0; i < node.inputs.size(); ++i) {
    const int32_t input = node.inputs[i];
    if (input == kAbsent || !pending.step) {
      pending.inputShapes.emplace_back();
      continue;
    }
    const Layout wanted = requests.layoutFree ? broadcast : requests.inputLayouts[i];
    const Shape shape = requests.layoutFree ? WithLeadingOnes(values[input].info.shape, rank)
                                            : values[input].info.shape;
    pending.inputs[i] = InLayout(input, wanted, shape);
    pending.inputShapes.push_back(PhysicalShape(shape, wanted));
  }

  for (size_t i = 0; i < node.outputs.size(); ++i) {
    const OutputDeclaration& output = requests.outputs[i];
    const int32_t value = node.outputs[i];
    if (output.kind != Kind::COMPUTED) {
      // A constant or a view of an input is not the step's to write: it sees no buffer there.
      DefineDeclared(node, output, value);
      pending.outputs[i] = kAbsent;
      pending.outputShapes.emplace_back();
      continue;
    }
    const Layout layout = requests.layoutFree ? broadcast : output.layout;
    values[value].info = {output.type, output.shape};
    values[value].owner = value;
    values[value].layout = output.shape.size() >= 3 ? layout : Layout::ROW_MAJOR;
    const Shape shape = requests.layoutFree ? WithLeadingOnes(output.shape, rank) : output.shape;
    pending.outputShapes.push_back(PhysicalShape(shape, layout));
  }
  if (!pending.step) return;
  steps.push_back(std::move(pending));
}

// Channels last when the operands that already lie so hold more elements than those that would
// have to be transposed to it. Operands whose order is the same either way do not count.
Layout LayoutPlan::BroadcastLayout(const GraphNode& node, const NodeRequests& requests,
                                   size_t rank) const {
  if (rank < 3) return Layout::ROW_MAJOR;
  // Every result must have the full rank to lie channels last.
  for (const OutputDeclaration& output : requests.outputs) {
    if (output.shape.size() != rank) return Layout::ROW_MAJOR;
  }
  int64_t channelsLast = 0;
  int64_t rowMajor = 0;
  for (const int32_t input : node.inputs) {
    if (input == kAbsent || values[input].info.constant) continue;
    const PreparedValue& value = values[input];
    const Shape shape = WithLeadingOnes(value.info.shape, rank);
    if (LayoutsAgree(shape)) continue;
    const bool isChannelsLast =
        value.layout == Layout::CHANNELS_LAST && value.info.shape.size() == rank;
    (isChannelsLast ? channelsLast : rowMajor) += ElementCount(shape);
  }
  return channelsLast > rowMajor ? Layout::CHANNELS_LAST : Layout::ROW_MAJOR;
}

int32_t LayoutPlan::InLayout(int32_t value, Layout layout, const Shape& shape) {
  const PreparedValue& source = values[value];
  const bool sameRank = shape.size() == source.info.shape.size();
  // A value lies channels last only under its own rank; with leading 1s it is first row-major.
  if (source.layout == Layout::CHANNELS_LAST && !sameRank) {
    return InLayout(InLayout(value, Layout::ROW_MAJOR, source.info.shape), layout, shape);
  }
  if (source.layout == layout || LayoutsAgree(shape)) return value;

  const auto key = std::make_tuple(value, layout, shape.size());
  if (const auto found = transposed.find(key); found != transposed.end()) return found->second;

  if (const Tensor* constant = source.info.constant) {
    Tensor view = *constant;
    view.shape = shape;
    const int32_t copy = AddConstant(NewValue(), TransposedConstant(view, layout));
    values[copy].layout = layout;
    return transposed[key] = copy;
  }
  const int32_t copy = NewValue();
  values[copy].info = {source.info.type, shape};
  values[copy].owner = copy;
  values[copy].layout = layout;
  PendingStep transpose;
  transpose.step = MakeTransposeStep(layout);
  transpose.inputs = {value};
  transpose.outputs = {copy};
  transpose.inputShapes = {PhysicalShape(shape, source.layout)};
  transpose.outputShapes = {PhysicalShape(shape, layout)};
  transpose.work = ElementCount(shape);
  steps.push_back(std::move(transpose));
  return transposed[key] = copy;
}

bool LayoutPlan::DefineMovedChannels(const GraphNode& node, std::span<const int64_t> perm) {
  if (node.inputs.empty() || node.inputs[0] == kAbsent || node.outputs.empty()) return false;
  const PreparedValue& source = values[node.inputs[0]];
  if (source.info.constant || source.owner == kAbsent || source.info.shape.size() != 4) {
    return false;
  }
  constexpr std::array<int64_t, 4> kToLast = {0, 2, 3, 1};
  constexpr std::array<int64_t, 4> kToFirst = {0, 3, 1, 2};
  const bool toLast = std::ranges::equal(perm, kToLast);
  const bool toFirst = std::ranges::equal(perm, kToFirst);
  // Channels last of N, C, H, W lies as N, H, W, C in rows, and either way round it is the same
  // bytes in the same order.
  if (!(toLast && source.layout == Layout::CHANNELS_LAST) &&
      !(toFirst && source.layout == Layout::ROW_MAJOR)) {
    return false;
  }
  const Shape& in = source.info.shape;
  PreparedValue& result = values[node.outputs[0]];
  result.info = {source.info.type,
                 Shape{in[static_cast<size_t>(perm[0])], in[static_cast<size_t>(perm[1])],
                       in[static_cast<size_t>(perm[2])], in[static_cast<size_t>(perm[3])]}};
  result.owner = source.owner;
  result.layout = toLast ? Layout::ROW_MAJOR : Layout::CHANNELS_LAST;
  return true;
}

int32_t LayoutPlan::DropInputTranspose(int32_t input, const std::vector<int32_t>& outputs) {
  const PreparedValue& source = values[input];
  const auto found =
      transposed.find(std::make_tuple(input, Layout::CHANNELS_LAST, source.info.shape.size()));
  if (source.layout != Layout::ROW_MAJOR || found == transposed.end()) return kAbsent;
  const int32_t copy = found->second;
  const auto readsInput = [&](int32_t value) {
    return value != kAbsent && values[value].owner == input;
  };
  if (std::ranges::any_of(outputs, readsInput)) return kAbsent;
  size_t transpose = steps.size();
  for (size_t s = 0; s < steps.size(); ++s) {
    if (steps[s].outputs.size() == 1 && steps[s].outputs[0] == copy) {
      transpose = s;
    } else if (std::ranges::any_of(steps[s].inputs, readsInput)) {
      return kAbsent;
    }
  }
  if (transpose == steps.size()) return kAbsent;
  steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(transpose));
  transposed.erase(found);
  return copy;
}

void LayoutPlan::JoinProducers(const std::vector<int32_t>& outputs) {
  // By buffer: the steps that read it, and the one that writes it.
  std::vector<int32_t> readers(values.size(), 0);
  std::vector<int64_t> writer(values.size(), -1);
  const auto owner = [&](int32_t value) { return BufferOf(values, value); };
  for (size_t s = 0; s < steps.size(); ++s) {
    for (const int32_t input : steps[s].inputs) {
      if (owner(input) != kAbsent) ++readers[owner(input)];
    }
    for (const int32_t output : steps[s].outputs) {
      if (output != kAbsent) writer[output] = static_cast<int64_t>(s);
    }
  }
  for (const int32_t output : outputs) {
    if (owner(output) != kAbsent) ++readers[owner(output)];
  }
  std::vector<bool> dropped(steps.size(), false);
  for (PendingStep& step : steps) {
    for (size_t i = 0; i < step.inputs.size(); ++i) {
      const int32_t value = step.inputs[i];
      // Only the value itself, not a view of it, which would lie in another shape; an absent
      // operand is its own owner too, and has no entry.
      if (value == kAbsent || owner(value) != value || readers[value] != 1 || writer[value] < 0) {
        continue;
      }
      const PendingStep& producer = steps[writer[value]];
      // Its one operand that is neither absent nor a constant, such as the image of a Resize.
      const auto read = std::ranges::find_if(
          producer.inputs, [&](int32_t input) { return owner(input) != kAbsent; });
      const auto operands = std::ranges::count_if(
          producer.inputs, [&](int32_t input) { return owner(input) != kAbsent; });
      if (operands != 1 || producer.outputs.size() != 1) continue;
      const std::optional<size_t> scratch = step.step->TakeProducer(i, *producer.step);
      if (!scratch) continue;
      const auto at = static_cast<size_t>(read - producer.inputs.begin());
      step.inputs[i] = producer.inputs[at];
      step.inputShapes[i] = producer.inputShapes[at];
      step.scratchBytes = std::max(step.scratchBytes, *scratch);
      step.work += producer.work;
      dropped[writer[value]] = true;
      values[value].owner = kAbsent;  // Never written now.
    }
  }
  size_t kept = 0;
  for (size_t s = 0; s < steps.size(); ++s) {
    if (dropped[s]) continue;
    if (kept != s) steps[kept] = std::move(steps[s]);
    ++kept;
  }
  steps.resize(kept);
}

// A constant, or a view of one of the node's inputs.
void LayoutPlan::DefineDeclared(const GraphNode& node, const OutputDeclaration& output,
                                int32_t value) {
  if (output.kind == Kind::CONSTANT) {
    AddConstant(value, Tensor(output.constant));
    return;
  }
  int32_t source = node.inputs[output.input];
  if (const Tensor* constant = values[source].info.constant) {
    // Under the same shape the view shares the elements: an exporter that names one weight for
    // each of the layers that read it would otherwise have it copied for each.
    if (constant->shape == output.shape) {
      values[value] = PreparedValue{};
      values[value].info = {constant->type, constant->shape, constant};
      return;
    }
    Tensor copy = *constant;
    copy.shape = output.shape;
    AddConstant(value, std::move(copy));
    return;
  }
  // A view reads the elements in the order of its source's shape. Under that same shape it is its
  // source, in whatever layout that lies: a Concat of one operand or a Pad of nothing, as
  // exporters leave them between channels-last steps, then costs no copy to rows and back.
  const bool sameShape = output.shape == values[source].info.shape;
  if (!sameShape) source = InLayout(source, Layout::ROW_MAJOR, values[source].info.shape);
  values[value].info = {output.type, output.shape};
  values[value].owner = values[source].owner;
  if (sameShape) values[value].layout = values[source].layout;
}

int32_t LayoutPlan::AddConstant(int32_t value, Tensor tensor) {
  CountBytes(static_cast<int64_t>(tensor.bytes.size()));
  return KeepConstant(value, std::move(tensor));
}

int32_t LayoutPlan::KeepConstant(int32_t value, Tensor tensor) {
  constants.push_back(std::make_unique<Tensor>(std::move(tensor)));
  values[value] = PreparedValue{};
  values[value].info = {constants.back()->type, constants.back()->shape, constants.back().get()};
  return value;
}

int32_t LayoutPlan::NewValue() {
  values.emplace_back();
  return static_cast<int32_t>(values.size() - 1);
}

void LayoutPlan::CountBytes(int64_t bytes) {
  if (bytes > kMaxModelBytes - modelBytes) {
    throw Refusal(ModelBytesRefusal());
  }
  modelBytes += bytes;
}

}  // namespace ns_qim::runtime
