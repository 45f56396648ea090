// The step that runs a node through oneDNN: a few primitives, and a little plain code between
// them, over the node's operands, its scratch memory and constants of its own.
//
// A claim describes the primitives, which is quick and tells whether the library can run them.
// Creating them, which writes their code, and converting the weights wait until the load is
// finished: a step that takes over the next node, as a convolution its activation, is described
// again, and a step that nothing needs is never created.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
  size_t index = 0;   // Of the operand or the owned block, or a byte offset into the scratch.
  size_t offset = 0;  // Bytes from the start of an operand or an owned block.
  // For an output that nothing reads, which may have no memory: the scratch bytes used instead.
  std::optional<size_t> spare;
};

inline Place InputPlace(size_t index, size_t offset = 0) {
  return {Place::Kind::INPUT, index, offset, std::nullopt};
}
inline Place OutputPlace(size_t index, size_t offset = 0) {
  return {Place::Kind::OUTPUT, index, offset, std::nullopt};
}

// One engine for every model: primitives are created on it only during a load turn, and it holds
// no state that two threads could share by mistake. Each step has its own stream.
const dnnl::engine& SharedEngine();

// Logical shape to descriptor: (N, C, spatial...) whatever the layout, which for ranks 3 to 5 may
// put the channels last. A scalar is one element.
Desc OperandDesc(const Shape& shape, Layout layout = Layout::ROW_MAJOR);

// Floats for a conversion once the load is finished: a graph's constants, which last until then,
// or values that the step keeps until then.
struct Floats {
  Floats(const float* constant) : constant(constant) {}  // NOLINT: a constant is the usual case.
  Floats(std::vector<float> kept) : constant(nullptr), kept(std::move(kept)) {}  // NOLINT
  const float* Data() const { return constant ? constant : kept.data(); }

  const float* constant;
  std::vector<float> kept;
};

// Collects the stages of a step at load; Build hands them to the step and asks for the scratch.
class StepBuilder {
 public:
  // Code of ours that runs between primitives, given the addresses of its places in order.
  using PlainStage = std::function<void(std::span<std::byte* const> addresses)>;
  using Arguments = std::vector<std::pair<int, Place>>;

  // What the step runs, in order: a primitive, or else the plain stage.
  struct Stage {
    std::optional<dnnl::primitive_desc_base> descriptor;
    BoundPrimitive::Arguments descs;
    std::optional<BoundPrimitive> primitive;  // From the descriptor, once finished.
    PlainStage plain;
    std::vector<Place> places;
  };
  // Blocks come from std::aligned_alloc, whatever their alignment.
  struct AlignedDelete {
    void operator()(float* block) const { std::free(block); }
  };
  using OwnedBlock = std::unique_ptr<float[], AlignedDelete>;
  // Values to put into an owned block in a primitive's layout, once the load is finished.
  struct Conversion {
    Desc given;
    Floats values;
    Desc expected;
    size_t block;
    size_t offset = 0;  // Floats from the start of the block.
  };
  // Writes every float of an owned block, once the load is finished.
  using Fill = std::function<void(std::span<float> block)>;
  struct Filling {
    Fill fill;
    size_t block;
  };

  StepBuilder();

  // Bytes of scratch memory, at a multiple of 64 from the start.
  Place Scratch(size_t bytes);
  // The place of an output that may have no memory because nothing reads it, with scratch
  // memory of `bytes` to write to then.
  Place SparedOutput(size_t index, size_t offset, size_t bytes);
  // Zeros of the step's own.
  Place Owned(size_t floats);

  // Values in the layout `given`, converted into the layout `expected` once the load is
  // finished.
  Place Converted(const Desc& given, Floats values, const Desc& expected);
  // The same into part of an owned block, from `into`'s offset: `expected` describes that part
  // within the block's layout.
  void ConvertInto(const Place& into, const Desc& given, Floats values, const Desc& expected);
  // An owned block of `floats` that `fill` writes whole once the load is finished: weights in a
  // kernel's own order are then made once, by the step that is kept, however often a claim and a
  // fusion describe it, and a load that stops before then never makes them. What `fill` reads
  // must last until then.
  Place Filled(size_t floats, Fill fill);

  // Descriptors follow from the primitive: source, weights, results, and its scratch pad.
  void Add(const dnnl::primitive_desc_base& descriptor, const Arguments& arguments);
  void AddPlain(std::vector<Place> places, PlainStage stage);

  // Asks for the scratch memory, counts what the step will hold (HeldBytes), and notes how many
  // elements each operand has: a step that is handed others writes NaN rather than reach past them.
  std::unique_ptr<Step> Build(PrepareContext& context);
  // The same for a step whose operands are not the node's own: the counts are given, -1 for an
  // absent operand.
  std::unique_ptr<Step> Build(PrepareContext& context, std::vector<int64_t> inputCounts,
                              std::vector<int64_t> outputCounts);
  // The same once the scratch memory has been asked for, which must hold ScratchBytes().
  std::unique_ptr<Step> Build(std::vector<int64_t> inputCounts, std::vector<int64_t> outputCounts);
  size_t ScratchBytes() const { return scratchBytes; }
  // What the finished step keeps of its own: converted weights, padded copies and other owned
  // blocks, and the structures of its primitives and stream. The primitives' scratch pads lie in
  // the scratch memory, which the runtime counts.
  int64_t HeldBytes() const;

 private:
  std::vector<Stage> stages;
  size_t scratchBytes = 0;
  std::vector<size_t> ownedFloats;  // An owned place's index counts these.
  std::vector<Conversion> conversions;
  std::vector<Filling> fillings;
  std::vector<bool> spared;  // By output: whether it may have no memory.
};

// Writing the code of a primitive takes about a tenth of a millisecond, most of a load. On values
// of one pixel per image, such as the squeeze-and-excite convolutions of a mobile network and
// their activations, which are many of its primitives, a plain step takes a few microseconds a
// run: claims leave such nodes to it.
bool OnOnePixel(const Shape& result);

// An element-wise step over fewer elements than this runs as fast in the plain operator's loops:
// measured on one AVX2 core, a Relu of 2,048 floats took 0.36 us plain and 0.43 us as a primitive,
// of 4,096 floats 0.70 and 0.61, and an Add was as fast plain at every size up to 65,536. Creating
// each primitive costs about 10 us of the load and 7 KB, so a graph of thousands of tiny steps
// loads in seconds where the plain steps take milliseconds.
inline constexpr int64_t kFewestElementsForAPrimitive = 4096;
bool TooFewForAPrimitive(const Shape& result);

// Refuses the claim where the library would run the primitive with its reference code, which the
// plain operator outruns.
void RequireFastKernel(const dnnl::primitive_desc_base& descriptor);

// A step of one primitive that reads the node's first input and writes its first output, both in
// `layout` when one is given. Refused where the library has only its reference code for it.
std::unique_ptr<Step> SinglePrimitiveStep(PrepareContext& context,
                                          const dnnl::primitive_desc_base& descriptor,
                                          std::optional<Layout> layout = std::nullopt);

// What every claim of this folder does around its work: one thread, and a turn with the other
// loads. Declines, by returning null, whatever the library cannot do or fails at.
std::unique_ptr<Step> ClaimWithLibrary(PrepareContext& context,
                                       std::unique_ptr<Step> (*claim)(PrepareContext&));

// The same around the work of finishing a step: one thread and a turn. Turns a failure of the
// library, which can only be that memory ran out, into std::bad_alloc.
void FinishWithLibrary(const std::function<void()>& finish);

}  // namespace ns_qim::runtime
