// The prepare functions of the heavy operators, gathered into one table by heavy.cpp.
#pragma once

#include <memory>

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

}  // namespace ns_qim::runtime
