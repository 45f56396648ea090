#include "runtime/dnnl/claims.h"
#include "runtime/dnnl/global_mean.h"

namespace ns_qim::runtime {
namespace {

// Grouped by the file that claims them.
constexpr ClaimEntry kClaims[] = {
    // channel_normalization.cpp
    {"BatchNormalization", ClaimBatchNormalization},
    // concat.cpp
    {"Concat", ClaimConcat},
    // convolution.cpp, deconvolution.cpp
    {"Conv", ClaimConvolution},
    {"ConvTranspose", ClaimDeconvolution},
    // matrix.cpp
    {"Gemm", ClaimMatrixProduct},
    {"MatMul", ClaimMatrixProduct},
    // global_mean.cpp, which hands what it does not take to pooling.cpp
    {"GlobalAveragePool", ClaimGlobalMean},
    // pooling.cpp
    {"MaxPool", ClaimPooling},
    {"AveragePool", ClaimPooling},
    {"GlobalMaxPool", ClaimPooling},
    // recurrent.cpp
    {"LSTM", ClaimRecurrent},
    {"GRU", ClaimRecurrent},
    {"RNN", ClaimRecurrent},
    // resize.cpp
    {"Resize", ClaimResize},
    {"Upsample", ClaimResize},
    // softmax.cpp
    {"Softmax", ClaimSoftmax},
    {"LogSoftmax", ClaimSoftmax},
    // layer_normalization.cpp
    {"LayerNormalization", ClaimLayerNormalization},
    {"SumLayerNormalization", ClaimLayerNormalization},
    // head_attention.cpp
    {"HeadAttention", ClaimHeadAttention},
    // gelu.cpp, which hands the tanh form to elementwise.cpp
    {"Gelu", ClaimGelu},
    // elementwise.cpp
    {"Relu", ClaimElementwise},
    {"LeakyRelu", ClaimElementwise},
    {"Elu", ClaimElementwise},
    {"Sigmoid", ClaimElementwise},
    {"Tanh", ClaimElementwise},
    {"HardSwish", ClaimElementwise},
    {"Exp", ClaimElementwise},
    {"Log", ClaimElementwise},
    {"Sqrt", ClaimElementwise},
    {"Abs", ClaimElementwise},
    {"Neg", ClaimElementwise},
    {"Softplus", ClaimElementwise},
    {"Clip", ClaimElementwise},
    {"Add", ClaimElementwise},
    {"Sum", ClaimElementwise},
    {"Mul", ClaimElementwise},
    {"Max", ClaimElementwise},
    {"Min", ClaimElementwise},
    {"Sub", ClaimElementwise},
    {"Div", ClaimElementwise},
};

}  // namespace

std::span<const ClaimEntry> AcceleratedOperators() { return kClaims; }

}  // namespace ns_qim::runtime
