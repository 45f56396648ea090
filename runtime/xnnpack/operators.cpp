// The nodes that XNNPACK may run on arm64. Each claim checks the node as the plain operator has
// prepared it and declines, leaving the plain step, whatever XNNPACK would compute differently.
// What the library takes for a step counts against the model's memory as the claim runs.
#include "runtime/operator.h"
#include "runtime/xnnpack/claims.h"
#include "runtime/xnnpack/primitive.h"

namespace ns_qim::runtime {
namespace {

using namespace xnnpack;

constexpr ClaimEntry kClaims[] = {
    {"Conv", Metered<ClaimConv>},
    {"ConvTranspose", Metered<ClaimConvTranspose>},
    {"MaxPool", Metered<ClaimMaxPool>},
    {"AveragePool", Metered<ClaimAveragePool>},
    {"GlobalAveragePool", Metered<ClaimGlobalAveragePool>},
    {"GlobalMaxPool", Metered<ClaimGlobalMaxPool>},
    {"Gemm", Metered<ClaimGemm>},
    {"MatMul", Metered<ClaimMatMul>},
    {"Add", Metered<ClaimBinary>},
    {"Sub", Metered<ClaimBinary>},
    {"Mul", Metered<ClaimBinary>},
    {"Div", Metered<ClaimBinary>},
    {"Sum", Metered<ClaimBinary>},
    {"Max", Metered<ClaimBinary>},
    {"Min", Metered<ClaimBinary>},
    {"Relu", Metered<ClaimUnary>},
    {"Clip", Metered<ClaimUnary>},
    {"LeakyRelu", Metered<ClaimUnary>},
    {"PRelu", Metered<ClaimUnary>},
    {"Elu", Metered<ClaimUnary>},
    {"Pow", Metered<ClaimUnary>},
    {"HardSwish", Metered<ClaimUnary>},
    {"Sigmoid", Metered<ClaimUnary>},
    {"Abs", Metered<ClaimUnary>},
    {"Neg", Metered<ClaimUnary>},
    {"Floor", Metered<ClaimUnary>},
    {"Ceil", Metered<ClaimUnary>},
    {"Sqrt", Metered<ClaimUnary>},
    {"Round", Metered<ClaimUnary>},
    {"Softmax", Metered<ClaimSoftmax>},
    {"Resize", Metered<ClaimResize>},
    {"Upsample", Metered<ClaimResize>},
    {"DepthToSpace", Metered<ClaimDepthToSpace>},
};

}  // namespace

std::span<const ClaimEntry> AcceleratedOperators() { return kClaims; }

}  // namespace ns_qim::runtime
