#pragma once

#include "methods/qim_method.h"

namespace ns_qim {

// Joint positions from a hand crop. Answers with zeros while its model loads.
class HandLandmark final : public qimMethod {
 public:
  ErrorCode Init(MethodFlags methodFlags) override;
  ErrorCode Run() override;
  ErrorCode SetData(const DataItem* items, int32_t count) override;

 private:
  static constexpr float mean[3] = {128, 128, 128};
  static constexpr float std[3] = {256, 256, 256};

  VideoFrame* frame = nullptr;
  TensorDesc coords{};
  TensorDesc score{};
};

}  // namespace ns_qim
