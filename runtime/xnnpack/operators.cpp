// The nodes that XNNPACK may run on arm64. Each claim checks the node as the plain operator has
// prepared it and declines, leaving the plain step, whatever XNNPACK would compute differently.
#include "runtime/operator.h"
#include "runtime/xnnpack/claims.h"

namespace ns_qim::runtime {
namespace {

using namespace xnnpack;

constexpr ClaimEntry kClaims[] = {
    {"Conv", ClaimConv},
    {"ConvTranspose", ClaimConvTranspose},
    {"MaxPool", ClaimMaxPool},
    {"AveragePool", ClaimAveragePool},
    {"GlobalAveragePool", ClaimGlobalAveragePool},
    {"GlobalMaxPool", ClaimGlobalMaxPool},
    {"Gemm", ClaimGemm},
    {"MatMul", ClaimMatMul},
    {"Add", ClaimBinary},
    {"Sub", ClaimBinary},
    {"Mul", ClaimBinary},
    {"Div", ClaimBinary},
    {"Sum", ClaimBinary},
    {"Max", ClaimBinary},
    {"Min", ClaimBinary},
    {"Relu", ClaimUnary},
    {"Clip", ClaimUnary},
    {"LeakyRelu", ClaimUnary},
    {"PRelu", ClaimUnary},
    {"Elu", ClaimUnary},
    {"Pow", ClaimUnary},
    {"HardSwish", ClaimUnary},
    {"Sigmoid", ClaimUnary},
    {"Abs", ClaimUnary},
    {"Neg", ClaimUnary},
    {"Floor", ClaimUnary},
    {"Ceil", ClaimUnary},
    {"Sqrt", ClaimUnary},
    {"Round", ClaimUnary},
    {"Softmax", ClaimSoftmax},
    {"Resize", ClaimResize},
    {"Upsample", ClaimResize},
    {"DepthToSpace", ClaimDepthToSpace},
};

}  // namespace

std::span<const ClaimEntry> AcceleratedOperators() { return kClaims; }

}  // namespace ns_qim::runtime
