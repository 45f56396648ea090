// What an operator implements: a check of one node at load, and a step that runs it.
//
// Loading a node calls the operator's prepare function once. It reads the node's attributes and
// its inputs' types and shapes (all shapes are known at load), refuses what it does not support,
// declares its outputs and returns the step that computes them. Everything that can fail, fails
// there: a step's Run allocates nothing and prints nothing, and fails only where a primitive
// library it calls does, which it then reports with ReportFailedRun.
//
// When every input of a node is known at load, the runtime runs its step right away and keeps the
// outputs as constants, so an operator needs no folding code of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/tensor.h"

namespace ns_qim::runtime {

// Thrown at load for what the runtime cannot run. The loader adds the node's name and operator.
class Unsupported : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ImportedGraph;

struct Attribute {
  enum class Kind : uint8_t { INT, INTS, FLOAT, FLOATS, STRING, STRINGS, TENSOR, GRAPH };
  Kind kind = Kind::INT;
  int64_t i = 0;
  float f = 0;
  std::string s;
  std::vector<int64_t> ints;
  std::vector<float> floats;
  std::vector<std::string> strings;
  Tensor t;
  // A body or branch of control flow; shared by the copies that unrolling makes, and never changed.
  std::shared_ptr<const ImportedGraph> g;
};

// What a node's operand is known to be at load.
struct ValueInfo {
  DataType type = DataType::FLOAT;
  Shape shape;
  const Tensor* constant = nullptr;  // The values, where they are known at load.
};

// A step may read this many bytes past the end of an input that is not a constant, as the vector
// loops of a primitive library do, but never uses what it reads there.
inline constexpr size_t kReadSlack = 64;

class PrepareContext;

// Called by a step whose library failed during its Run, before it returns. The run of the program
// (or the folding at load) that called the step then fails as a whole, so that no result of it is
// handed out as though it were right. Counts per thread: a program runs on its caller's thread.
void ReportFailedRun();
// The failures reported on this thread so far; a run compares it before and after.
uint64_t FailedRuns();

class Step {
 public:
  virtual ~Step() = default;
  // Views follow the node's operands; an absent optional input has null data and an empty shape.
  // `scratch` holds at least the bytes asked for with RequestScratch, aligned to 64, and its
  // contents are undefined at each call.
  virtual void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
                   std::span<std::byte> scratch) = 0;

  // Offered at load a node that reads this step's only result, as its operand `operand`, where
  // nothing else reads that result and the node's plain operator has prepared it. A step that can
  // compute the node's result as it writes its own, such as a convolution an activation, returns
  // true: the node then has no step, this step writes the node's result in place of its own, and
  // after its own operands it is handed the node's others, in their order, in the layout of its
  // result. It may ask for scratch memory through `next`. By default it declines.
  virtual bool Absorb(PrepareContext& next, size_t operand);

  // Offered at load, once every node is prepared, the step that alone writes this step's operand
  // `input`, where that step reads one operand besides constants and nothing else reads its result.
  // A step that can compute the operand itself from the producer's operand, as a sum its enlarged
  // addend row by row, returns the scratch bytes that it then needs: the producer goes, and the
  // step is handed the producer's operand in place of `input`. By default it declines.
  virtual std::optional<size_t> TakeProducer(size_t input, const Step& producer);

  // Asked at load about a step whose result only a copy into row-major order reads: a step that
  // writes the same result in row-major order itself, from this step's one operand that is not a
  // constant, which it is handed as its only operand, where this step has one; null by default.
  // It sets `scratchBytes` to what the new step's runs need. The copy then runs the new step.
  virtual std::unique_ptr<Step> RowMajorResult(size_t& scratchBytes) const;

  // Asked at load, once every node is prepared and before Finish, about an operand `input` whose
  // buffer nothing reads after this step, which is neither an input nor a result of the graph, and
  // which has the shape and layout of this step's only result: a step that can write its result
  // into that buffer, reading each element of the operand before it writes the result's element
  // at the same place and reading the operand nowhere else, returns true and is then handed the
  // same memory for both. By default it declines.
  virtual bool WriteResultOver(size_t input);

  // Called once at load, after every node is prepared and before the first run, with the shapes
  // in memory of the operands that the step will be handed. A step may build here what the rest of
  // the load could still have changed. Throws only std::bad_alloc.
  virtual void Finish(std::span<const Shape> inputs, std::span<const Shape> outputs);

  // Asked once the step is finished: whether its runs read operand `input`. A step that has taken
  // what it needs of a constant, such as weights converted into a layout of its own, says no, and
  // a constant that no run reads is then freed and is handed to the step with null data.
  virtual bool ReadsAtRun(size_t input) const;
};

class PrepareContext {
 public:
  virtual ~PrepareContext() = default;

  // ---- The node.
  virtual std::string_view OpType() const = 0;
  // The version of the standard operator set that the model imports.
  virtual int Opset() const = 0;
  virtual const Attribute* FindAttribute(std::string_view name) const = 0;

  // Operands, counted as the node lists them; an empty name is an absent optional operand.
  virtual size_t InputCount() const = 0;
  virtual bool HasInput(size_t index) const = 0;
  // Refuses an absent input.
  virtual const ValueInfo& Input(size_t index) const = 0;
  virtual size_t OutputCount() const = 0;
  // The shape that the operator has declared for an output; for a claim, which comes after it.
  // Refuses an output that is not declared, and by default.
  virtual Shape DeclaredShape(size_t index) const;

  // ---- What the operator declares. Each output is set exactly once.
  virtual void SetOutput(size_t index, DataType type, Shape shape) = 0;
  // An output whose values are known now, such as the result of Shape.
  virtual void SetOutputConstant(size_t index, Tensor value) = 0;
  // An output that is the input's values under another shape, with no step to copy them
  // (Reshape, Squeeze, Identity, ...). Both are row-major.
  virtual void SetOutputAlias(size_t index, size_t input, Shape shape) = 0;
  // Bytes that each run of the step may use as it likes.
  virtual void RequestScratch(size_t bytes) = 0;
  // Counts the arithmetic of one run, which the runtime holds against its limit.
  virtual void AddWork(int64_t operations) = 0;
  // Counts memory that the step will keep of its own once the load is finished, such as weights
  // converted into a library's layout, against the model's memory limit.
  virtual void HoldBytes(int64_t bytes) = 0;
  // What the step may still hold, after what it has counted, before the model passes its limit. A
  // library that takes its memory while the step is made, rather than once the load is finished,
  // stops before this.
  virtual int64_t BytesLeft() const = 0;

  // ---- Layouts. A plain step is given row-major operands and writes row-major results.
  // A step that computes every element of its outputs from the elements at the same position in
  // its inputs, broadcasting by shape, is correct on any layout once all its operands share it:
  // such a step may say so, and is then handed physical shapes, all of the same rank.
  virtual void SetLayoutFree() = 0;
  // For the steps of a primitive library, which prefer channels last.
  virtual void SetInputLayout(size_t index, Layout layout) = 0;
  virtual void SetOutputLayout(size_t index, Layout layout) = 0;

  // ---- Helpers over the above.
  [[noreturn]] static void Refuse(const std::string& why) { throw Unsupported(why); }
  int64_t Int(std::string_view name, int64_t fallback) const;
  float Float(std::string_view name, float fallback) const;
  std::string String(std::string_view name, std::string_view fallback) const;
  std::vector<int64_t> Ints(std::string_view name, std::vector<int64_t> fallback = {}) const;
  std::vector<float> Floats(std::string_view name) const;
  // The values of an input that must be known at load, such as the target of a Reshape.
  const Tensor& ConstantInput(size_t index) const;
  // An INT64 constant input as a list, as Reshape's shape or Slice's starts are given.
  std::vector<int64_t> ConstantInts(size_t index) const;
  // Wraps a negative axis and refuses one outside [-rank, rank).
  static int64_t NormalizeAxis(int64_t axis, int64_t rank);
  // Each axis wrapped, in the order given; refuses one outside the rank or named twice.
  static std::vector<int64_t> NormalizeAxes(std::span<const int64_t> axes, int64_t rank);
};

// Returns the node's step, or null when it has none: all its outputs constant or aliases.
using PrepareFunction = std::unique_ptr<Step> (*)(PrepareContext& context);

// An operator of the standard domain, for the opsets from `firstOpset` to `lastOpset`.
struct OperatorEntry {
  std::string_view name;
  PrepareFunction prepare;
  int firstOpset = 1;
  int lastOpset = 21;  // The newest opset that the runtime reads.
};

// The plain operators, in code of our own that every architecture shares. Each table lives with
// its family of operators.
std::span<const OperatorEntry> StructuralOperators();   // Shapes, copies, casts, constants.
std::span<const OperatorEntry> ElementwiseOperators();  // Arithmetic, comparison, reductions.
std::span<const OperatorEntry> HeavyOperators();        // Convolution, pooling, products, RNNs.
std::span<const OperatorEntry> IndexingOperators();     // Gathers, scatters, TopK, Einsum.

// Smaller families, each table beside its operators.
std::span<const OperatorEntry> MoreElementwiseOperators();     // Inverse trigonometry, IsNaN, ...
std::span<const OperatorEntry> LocalNormalizationOperators();  // LRN, MeanVarianceNormalization.
std::span<const OperatorEntry> SamplingOperators();            // GridSample, RoiAlign.
std::span<const OperatorEntry> QuantizedOperators();           // Quantization, integer products.

// A primitive library may claim a node after its plain operator has prepared it, with the outputs
// declared: it returns a faster step, or null to leave the plain one. It may set layouts but
// must not change what the plain operator declared.
using ClaimFunction = std::unique_ptr<Step> (*)(PrepareContext& context);
struct ClaimEntry {
  std::string_view name;
  ClaimFunction claim;
};
// Those of oneDNN on x86-64 and of XNNPACK on arm64; empty where neither is built.
std::span<const ClaimEntry> AcceleratedOperators();

}  // namespace ns_qim::runtime
