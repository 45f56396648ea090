#pragma once

#include <vector>

#include "methods/qim_method.h"

namespace ns_qim {

// Blend shapes from visemes, with a recurrent state that starts at zero and advances with every
// successful run. Loads inside Init.
class Lipsync final : public qimMethod {
 public:
  ErrorCode Init(MethodFlags methodFlags) override;
  ErrorCode Run() override;
  ErrorCode SetData(const DataItem* items, int32_t count) override;

 private:
  static constexpr uint32_t stateSize = 672;

  ErrorCode ReadState(const char* name, std::vector<float>& next) const;

  TensorDesc viseme{};
  TensorDesc bs{};
  std::vector<float> hState = std::vector<float>(stateSize);
  std::vector<float> cState = std::vector<float>(stateSize);
  const TensorDesc hTensor{TensorType::F32, hState.data(), stateSize};
  const TensorDesc cTensor{TensorType::F32, cState.data(), stateSize};
  // The new state waits here until the whole run is known to be good.
  std::vector<float> hNext;
  std::vector<float> cNext;
};

}  // namespace ns_qim
