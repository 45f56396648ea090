#pragma once

#include "methods/qim_method.h"

namespace ns_qim {

// Hand boxes and their scores for an image. Answers with zeros while its model loads.
class HandDetection final : public qimMethod {
 public:
  ErrorCode Init(MethodFlags methodFlags) override;
  ErrorCode Run() override;
  ErrorCode SetData(const DataItem* items, int32_t count) override;

 private:
  VideoFrame* frame = nullptr;
  TensorDesc scores{};
  TensorDesc bboxes{};
  TensorDesc objectness{};
};

}  // namespace ns_qim
