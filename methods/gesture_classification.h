#pragma once

#include "methods/qim_method.h"

namespace ns_qim {

// Gesture scores for an image. Answers with zeros while its model loads.
class GestureClassification final : public qimMethod {
 public:
  ErrorCode Init(MethodFlags methodFlags) override;
  ErrorCode Run() override;
  ErrorCode SetData(const DataItem* items, int32_t count) override;

 private:
  ErrorCode LoadNetwork();

  static constexpr float mean[3] = {0, 0, 0};
  static constexpr float std[3] = {255, 255, 255};

  VideoFrame* frame = nullptr;
  TensorDesc output{};
};

}  // namespace ns_qim
