#pragma once

#include <vector>

#include "methods/qim_method.h"

namespace ns_qim {

// A method that only passes the host's records to one network and points the host's output records
// at that network's results.
class qimMethodSimple : public qimMethod {
 public:
  ErrorCode Init(MethodFlags methodFlags) override;
  ErrorCode Run() override;
  // Takes exactly one item for each position.
  ErrorCode SetData(const DataItem* items, int32_t count) override;

 protected:
  enum class Role { IMAGE_INPUT, TENSOR_INPUT, OUTPUT };

  // One binding position and the network's name for it.
  struct Slot {
    Role role;
    const char* name;
    TensorDesc* record = nullptr;  // The host's own.
  };

  qimMethodSimple(ModelId modelId, std::initializer_list<Slot> slots, bool syncInit = false)
      : ioSlots(slots), modelId(modelId), syncInit(syncInit) {}

 private:
  std::vector<Slot> ioSlots;
  ModelId modelId;
  bool syncInit;
};

}  // namespace ns_qim
