// The step that runs a node through oneDNN: a few primitives, and a little plain code between
// them, over the node's operands, its scratch memory and constants of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "dnnl/primitive_context.h"
#include "runtime/operator.h"

namespace ns_qim::runtime {

// Where an argument of a primitive lies when the step runs.
struct Place {
  enum class Kind : uint8_t { INPUT, OUTPUT, SCRATCH, OWNED };
  Kind kind = Kind::INPUT;
  size_t index = 0;  // Of the operand or the owned block, or a byte offset into the scratch.
};

inline Place InputPlace(size_t index) { return {Place::Kind::INPUT, index}; }
inline Place OutputPlace(size_t index) { return {Place::Kind::OUTPUT, index}; }

// One engine for every model: primitives are created on it only during a load turn, and it holds
// no state that two threads could share by mistake. Each step has its own stream.
const dnnl::engine& SharedEngine();

// Logical shape to descriptor: (N, C, spatial...) whatever the layout, which for ranks 3 to 5 may
// put the channels last. A scalar is one element.
Desc OperandDesc(const Shape& shape, Layout layout = Layout::ROW_MAJOR);

// Collects the stages of a step at load; Build hands them to the step and asks for the scratch.
class StepBuilder {
 public:
  // Code of ours that runs between primitives, given the addresses of its places in order.
  using PlainStage = std::function<void(std::span<std::byte* const> addresses)>;
  using Arguments = std::vector<std::pair<int, Place>>;

  // What the step runs, in order: a primitive, or else the plain stage.
  struct Stage {
    std::optional<BoundPrimitive> primitive;
    PlainStage plain;
    std::vector<Place> places;
  };
  struct AlignedDelete {
    void operator()(float* block) const { ::operator delete[](block, std::align_val_t{64}); }
  };
  using OwnedBlock = std::unique_ptr<float[], AlignedDelete>;

  StepBuilder();

  // Bytes of scratch memory, at a multiple of 64 from the start.
  Place Scratch(size_t bytes);
  // Constant floats of the step's own, such as weights in a primitive's layout.
  Place Owned(size_t floats);
  float* OwnedData(Place place);

  // Converts row-major values into the layout `expected`, into owned memory.
  Place OwnedCopy(const Desc& given, const float* values, const Desc& expected);

  // Descriptors follow from the primitive: source, weights, results, and its scratch pad.
  void Add(const dnnl::primitive_desc_base& descriptor, const Arguments& arguments);
  void AddPlain(std::vector<Place> places, PlainStage stage);

  // Asks for the scratch memory, and notes how many elements each operand has: a step that is
  // handed others writes NaN rather than reach past them.
  std::unique_ptr<Step> Build(PrepareContext& context);
  // The same for a step whose operands are not the node's own: the counts are given, -1 for an
  // absent operand.
  std::unique_ptr<Step> Build(PrepareContext& context, std::vector<int64_t> inputCounts,
                              std::vector<int64_t> outputCounts);

  PrimitiveContext& Library() { return *library; }

 private:
  std::unique_ptr<PrimitiveContext> library;
  std::vector<Stage> stages;
  size_t scratchBytes = 0;
  std::vector<OwnedBlock> owned;  // An owned place's index counts these.
};

// What every claim of this folder does around its work: one thread, and a turn with the other
// loads. Declines, by returning null, whatever the library cannot do or fails at.
std::unique_ptr<Step> ClaimWithLibrary(PrepareContext& context,
                                       std::unique_ptr<Step> (*claim)(PrepareContext&));

}  // namespace ns_qim::runtime
