// The prepare functions of the heavy operators, gathered into one table by heavy.cpp.
#pragma once

#include <memory>
#include <span>

#include "runtime/operator.h"

namespace ns_qim::runtime {

std::unique_ptr<Step> PrepareConv(PrepareContext& context);
std::unique_ptr<Step> PrepareConvTranspose(PrepareContext& context);
std::unique_ptr<Step> PrepareGemm(PrepareContext& context);
std::unique_ptr<Step> PrepareMatMul(PrepareContext& context);
std::unique_ptr<Step> PrepareMaxPool(PrepareContext& context);
std::unique_ptr<Step> PrepareAveragePool(PrepareContext& context);
std::unique_ptr<Step> PrepareGlobalAveragePool(PrepareContext& context);
std::unique_ptr<Step> PrepareGlobalMaxPool(PrepareContext& context);
std::unique_ptr<Step> PrepareResize(PrepareContext& context);
std::unique_ptr<Step> PrepareUpsample(PrepareContext& context);
std::unique_ptr<Step> PrepareLstm(PrepareContext& context);
std::unique_ptr<Step> PrepareGru(PrepareContext& context);
std::unique_ptr<Step> PrepareRnn(PrepareContext& context);

// Tables of the heavy operators that have files of their own, joined by HeavyOperators().
std::span<const OperatorEntry> LpPoolingOperators();   // LpPool, GlobalLpPool.
std::span<const OperatorEntry> Col2ImOperators();      // Col2Im.
std::span<const OperatorEntry> DeformableOperators();  // DeformConv.
std::span<const OperatorEntry> GridOperators();        // AffineGrid.
std::span<const OperatorEntry> AttentionOperators();   // HeadAttention, which a graph rule writes.

}  // namespace ns_qim::runtime
