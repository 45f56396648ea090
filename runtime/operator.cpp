/*
 * Gives steps their default answers to the loader's offers, and gives prepare functions checked
 * access to attributes, constant inputs and axes. The helpers rest on the virtual FindAttribute
 * and Input, and throw Unsupported through Refuse when a node does not fit. A count of failed
 * runs, one per thread, is the only state.
 */
#include "runtime/operator.h"

#include <algorithm>

#include "runtime/element_types.h"

namespace ns_qim::runtime {
namespace {

// Never set back, so only the difference between two readings tells of failures: 3 before a run
// and 5 after it mean two.
thread_local uint64_t failedRuns = 0;

// Null means absent, which lets the getters use their fallback. An attribute that is present with
// another kind is refused, so a mistyped value is never silently replaced by a default.
const Attribute* Typed(const PrepareContext& context, std::string_view name, Attribute::Kind kind) {
  const Attribute* attribute = context.FindAttribute(name);
  if (attribute && attribute->kind != kind) {
    PrepareContext::Refuse("attribute '" + std::string(name) + "' has the wrong type");
  }
  return attribute;
}

}  // namespace

void ReportFailedRun() { ++failedRuns; }

uint64_t FailedRuns() { return failedRuns; }

bool Step::Absorb(PrepareContext& /*next*/, size_t /*operand*/) { return false; }

// An empty optional declines, whereas 0 would accept the producer and ask for no scratch.
std::optional<size_t> Step::TakeProducer(size_t /*input*/, const Step& /*producer*/) {
  return std::nullopt;
}

std::unique_ptr<Step> Step::RowMajorResult(size_t& /*scratchBytes*/) const { return nullptr; }

bool Step::WriteResultOver(size_t /*input*/) { return false; }

void Step::Finish(std::span<const Shape> /*inputs*/, std::span<const Shape> /*outputs*/) {}

// The cautious answer: a wrong yes only keeps memory, while a wrong no would hand null data to a
// run that reads it.
bool Step::ReadsAtRun(size_t /*input*/) const { return true; }

Shape PrepareContext::DeclaredShape(size_t index) const {
  Refuse("the shape of output " + std::to_string(index) + " is not known here");
}

int64_t PrepareContext::Int(std::string_view name, int64_t fallback) const {
  const Attribute* attribute = Typed(*this, name, Attribute::Kind::INT);
  return attribute ? attribute->i : fallback;
}

float PrepareContext::Float(std::string_view name, float fallback) const {
  const Attribute* attribute = Typed(*this, name, Attribute::Kind::FLOAT);
  return attribute ? attribute->f : fallback;
}

std::string PrepareContext::String(std::string_view name, std::string_view fallback) const {
  const Attribute* attribute = Typed(*this, name, Attribute::Kind::STRING);
  return attribute ? attribute->s : std::string(fallback);
}

std::vector<int64_t> PrepareContext::Ints(std::string_view name,
                                          std::vector<int64_t> fallback) const {
  const Attribute* attribute = Typed(*this, name, Attribute::Kind::INTS);
  // A list that is present but empty is returned as it is, without the fallback.
  if (attribute) return attribute->ints;
  return fallback;
}

std::vector<float> PrepareContext::Floats(std::string_view name) const {
  const Attribute* attribute = Typed(*this, name, Attribute::Kind::FLOATS);
  return attribute ? attribute->floats : std::vector<float>();
}

const Tensor& PrepareContext::ConstantInput(size_t index) const {
  const ValueInfo& input = Input(index);
  if (!input.constant) {
    Refuse("input " + std::to_string(index) + " is not known when the model loads");
  }
  return *input.constant;
}

// Accepts whatever type IsInteger does, widening each element to 64 bits. The tensor's shape is
// ignored: its elements come out as one flat list, empty for an empty tensor.
std::vector<int64_t> PrepareContext::ConstantInts(size_t index) const {
  const Tensor& values = ConstantInput(index);
  if (!IsInteger(values.type)) {
    Refuse("input " + std::to_string(index) + " is not a list of integers");
  }
  std::vector<int64_t> list(static_cast<size_t>(values.Count()));
  for (size_t i = 0; i < list.size(); ++i) {
    list[i] = IntegerAt(values.type, values.bytes.data(), static_cast<int64_t>(i));
  }
  return list;
}

int64_t PrepareContext::NormalizeAxis(int64_t axis, int64_t rank) {
  // For rank 4, -1 becomes 3 and -4 becomes 0, while 4 and -5 are refused. Rank 0 has no valid
  // axis.
  if (axis < -rank || axis >= rank) {
    Refuse("axis " + std::to_string(axis) + " is outside a tensor of rank " + std::to_string(rank));
  }
  return axis < 0 ? axis + rank : axis;
}

std::vector<int64_t> PrepareContext::NormalizeAxes(std::span<const int64_t> axes, int64_t rank) {
  std::vector<int64_t> normalized;
  normalized.reserve(axes.size());
  // A list of axes is at most a few long, and its rank bounded: the pairwise check is cheap.
  for (const int64_t axis : axes) {
    const int64_t wrapped = NormalizeAxis(axis, rank);
    // Compared after wrapping, so that two spellings of one axis are caught: with rank 4, {1, -3}
    // is refused because both mean 1. The message names the axis as the model wrote it.
    if (std::find(normalized.begin(), normalized.end(), wrapped) != normalized.end()) {
      Refuse("axis " + std::to_string(axis) + " is repeated");
    }
    normalized.push_back(wrapped);
  }
  return normalized;
}

}  // namespace ns_qim::runtime
