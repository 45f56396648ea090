#pragma once

#include <array>
#include <memory>

#include "methods/qim_method.h"

namespace ns_qim {

// Upscales a gray image three times in each direction, with the network that the sizes of the two
// bound regions select. Loads all three networks inside Init.
class SuperResolution final : public qimMethod {
 public:
  ErrorCode Init(MethodFlags methodFlags) override;
  ErrorCode Run() override;
  ErrorCode SetData(const DataItem* items, int32_t count) override;

 private:
  ErrorCode WarmUp();
  ErrorCode WriteRegion(const TensorDesc& output) const;

  // For 180p, 270p and 360p.
  std::array<std::unique_ptr<NetWrapper>, 3> networks;
  VideoFrame* inputFrame = nullptr;
  VideoFrame* outputFrame = nullptr;
};

}  // namespace ns_qim
