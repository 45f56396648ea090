// The claims of oneDNN's primitives, each for the nodes of one or more operators. Each declines,
// by returning null or refusing, what it cannot compute exactly as the plain operator does.
#pragma once

#include <memory>

#include "runtime/operator.h"

namespace ns_qim::runtime {

std::unique_ptr<Step> ClaimConvolution(PrepareContext& context);
std::unique_ptr<Step> ClaimDeconvolution(PrepareContext& context);
// MaxPool, AveragePool, GlobalAveragePool, GlobalMaxPool.
std::unique_ptr<Step> ClaimPooling(PrepareContext& context);
// BatchNormalization with constant statistics, by a loop of our own.
std::unique_ptr<Step> ClaimBatchNormalization(PrepareContext& context);
// Concat of images.
std::unique_ptr<Step> ClaimConcat(PrepareContext& context);
// Gemm and MatMul.
std::unique_ptr<Step> ClaimMatrixProduct(PrepareContext& context);
// LSTM, GRU and RNN.
std::unique_ptr<Step> ClaimRecurrent(PrepareContext& context);
// Resize and Upsample.
std::unique_ptr<Step> ClaimResize(PrepareContext& context);
// Softmax and LogSoftmax.
std::unique_ptr<Step> ClaimSoftmax(PrepareContext& context);
// Activations and other functions of one element; arithmetic of two operands with broadcasting.
std::unique_ptr<Step> ClaimElementwise(PrepareContext& context);
// LayerNormalization and SumLayerNormalization, by a loop of our own.
std::unique_ptr<Step> ClaimLayerNormalization(PrepareContext& context);
// HeadAttention, which a graph rule writes, by a loop of our own.
std::unique_ptr<Step> ClaimHeadAttention(PrepareContext& context);
// Gelu, by a loop of our own or as the library's eltwise.
std::unique_ptr<Step> ClaimGelu(PrepareContext& context);

}  // namespace ns_qim::runtime
