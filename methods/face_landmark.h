#pragma once

#include "methods/qim_method.h"

namespace ns_qim {

// Landmarks, pose and an embedding from a 112 x 112 face crop. Loads inside Init.
class FaceLandmark final : public qimMethod {
 public:
  ErrorCode Init(MethodFlags methodFlags) override;
  ErrorCode Run() override;
  ErrorCode SetData(const DataItem* items, int32_t count) override;

 private:
  ErrorCode LoadNetwork();

  static constexpr float mean[3] = {103.53f, 116.28f, 123.675f};
  static constexpr float std[3] = {57.63f, 57.63f, 57.63f};

  VideoFrame* frame = nullptr;
  TensorDesc landmark{};
  TensorDesc conf{};
  TensorDesc pose{};
  TensorDesc embedding{};
  TensorDesc vis{};
};

}  // namespace ns_qim
