// Convolutions over values that lie channels last, as the claims of Conv and ConvTranspose build
// them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dnnl/convolution_plan.h"
#include "runtime/dnnl/eltwise.h"
#include "runtime/dnnl/primitive_step.h"

namespace ns_qim::runtime {

// Appends a convolution that reads `source` and writes `result`. The weights are row-major in the
// dimensions of shape.WeightDims(); the bias is absent unless shape.hasBias. The post-ops of the
// attributes read their operands from `postOpOperands`. Refuses a convolution that the library
// would compute with its reference code, which the plain operator outruns. Returns the name of the
// library's implementation.
std::string AddConvolution(StepBuilder& builder, const ConvolutionShape& shape,
                           const Floats& weights, const Floats& bias, Place source, Place result,
                           const dnnl::primitive_attr& attributes = PrimitiveContext::Attributes(),
                           const StepBuilder::Arguments& postOpOperands = {});

// A convolution of a node's first input that writes its only result, and computes as well the
// activations and the arithmetic with other values that follow it, where it is offered them.
// It describes them as post-ops of its kernel once the load is finished, and if that would take
// the convolution to another kernel or more scratch memory, runs them as primitives of their own.
// A 1 x 1 convolution and the depthwise one that alone reads its result stay two steps: the
// library's depthwise post-op gets most results wrong over channels last, and in its blocks
// of eight channels it joins the pair only where the wide map outgrows twice the level-2 cache.
// Measured on one AVX2 core, the joined kernel saved at most 13 % of such a pair, and with the
// copies of its input into those blocks and of its result out of them took about as long or longer.
class ConvolutionStep final : public Step {
 public:
  // The weights and the bias are as for AddConvolution. `inputCounts` has the elements of each of
  // the node's operands, -1 for an absent one.
  ConvolutionStep(const ConvolutionShape& shape, Floats weights, Floats bias,
                  std::vector<int64_t> inputCounts, PrepareContext& context);

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    built->Run(inputs, outputs, scratch);
  }

  bool Absorb(PrepareContext& next, size_t operand) override;
  // Over the addend of a sum that the library's kernel takes in, which then adds the memory that
  // it overwrites.
  bool WriteResultOver(size_t input) override;
  void Finish(std::span<const Shape> inputs, std::span<const Shape> outputs) override;
  bool ReadsAtRun(size_t input) const override { return built->ReadsAtRun(input); }

 private:
  struct PostOp {
    std::optional<Eltwise> eltwise;  // Else a binary operation with an operand of the step.
    dnnl::algorithm algorithm = dnnl::algorithm::undef;
    Desc operand{};
    size_t input = 0;
  };

  // The convolution with `fused` post-ops, then the others as primitives of their own, and the
  // name of the convolution's implementation.
  std::pair<StepBuilder, std::string> Describe(size_t fused) const;
  // The convolution by our own tile kernel, with as many of the first `fused` post-ops as it
  // computes itself; returns how many that is.
  size_t AddWinograd(StepBuilder& builder, size_t fused) const;
  // The same by our kernel of 2 x 2 tiles, for small maps.
  size_t AddSmallTiles(StepBuilder& builder, size_t fused) const;
  // The same by our kernel for groups of 4 to 32 channels.
  size_t AddGrouped(StepBuilder& builder, size_t fused) const;
  // The same by our product of gathered windows.
  size_t AddPatchProduct(StepBuilder& builder, size_t fused) const;
  // The same by our depthwise kernel, which takes a sum and the common activations in any order.
  size_t AddDepthwise(StepBuilder& builder, size_t fused) const;
  // Of the first `fused` post-ops, those that our kernels compute as they store: a sum of the
  // result's shape, then a ReLU or a Clip. Returns how many they are.
  size_t TakeSumAndClamp(size_t fused, std::optional<size_t>& addend, float& low,
                         float& high) const;
  // A ReLU or a Clip as post-op `taken`, if it is among the first `fused`: returns `taken` with it.
  size_t TakeClamp(size_t taken, size_t fused, float& low, float& high) const;
  // A kernel of ours that adds the sum and clamps as it stores: its weights of `weightFloats`
  // written by `pack`, the bias, the sum, the result and `scratch` bytes, run by `run`.
  template <class Pack, class Kernel>
  size_t AddSummingKernel(StepBuilder& builder, size_t fused, size_t weightFloats, Pack pack,
                          size_t scratch, Kernel run) const;
  // Whether our depthwise kernel outruns the library's with these post-ops.
  bool OwnDepthwiseRepays() const;
  // The convolution with every post-op, where that keeps it on the kernel of its claim (or on our
  // depthwise kernel, with `ownDepthwise`) within the scratch memory claimed; nullopt otherwise.
  std::optional<StepBuilder> WithEveryPostOp(bool ownDepthwise) const;
  // The convolution by the library with the first `fused` post-ops; returns its implementation.
  std::string AddLibraryConvolution(StepBuilder& builder, size_t fused) const;
  // Swish runs as a loop of ours over the result, at about half the cost of the library's
  // post-op, and what follows it as primitives of their own; where the processor lacks the loop,
  // as another post-op.
  static bool IsOwnSwish(const PostOp& postOp);
  size_t FirstOwnSwish() const;
  // Whether a binary operation with that operand of `next`, whose other one is this step's
  // result, can be a post-op.
  std::optional<PostOp> BinaryPostOp(const PrepareContext& next, size_t operand) const;

  ConvolutionShape shape;
  Floats weights;
  Floats bias;
  std::vector<PostOp> postOps;
  std::vector<int64_t> inputCounts;
  std::unique_ptr<Step> built;
  // Post-ops are fused only into the library's generated kernels, and only where they keep the
  // convolution on the same one: its other kernels are slower, and its matrix-product kernel
  // takes binary post-ops several times as long as a primitive of their own, and over channels
  // last gets them wrong.
  std::string implementation;
  bool winograd = false;    // The shape suits our tile kernel, which outruns the library's.
  bool smallTiles = false;  // The same for our kernel of 2 x 2 tiles.
  bool grouped = false;     // The same for our kernel for narrow groups.
  bool patches = false;     // The same for our product of gathered windows.
  bool depthwise = false;   // The same for our depthwise kernel.
  size_t scratchBytes = 0;  // Asked for at the claim.
  // The result is written over the first post-op's addend, which the library then adds as its sum,
  // with the post-ops that Finish builds.
  bool sumOver = false;
  std::optional<StepBuilder> overBuilder;
};

}  // namespace ns_qim::runtime
