#pragma once

#include <span>
#include <vector>

#include "methods/qim_method.h"

namespace ns_qim {

enum class SlotRole { IMAGE_INPUT, TENSOR_INPUT, OUTPUT };

// One binding position and the network's name for it. An image input's record holds a frame in its
// data; an output's record is pointed at the network's result.
struct RecordSlot {
  SlotRole role;
  const char* name;
};

// What differs between the methods that only pass the host's records to one network.
struct RecordMethodRow {
  int32_t methodId;
  ModelId model;
  std::span<const RecordSlot> slots;  // By position.
};

// The row of the method id, or null when it is none of these methods.
const RecordMethodRow* FindRecordMethodRow(int32_t methodId);

// Takes the host's records by reference and all at once, loads on the load thread and answers the
// holder's code until the load is done. A run rewrites each output record to point into the
// network, valid until the next run.
class RecordMethod final : public qimMethod {
 public:
  explicit RecordMethod(const RecordMethodRow& row) : row(row), records(row.slots.size()) {}

  ErrorCode Init(MethodFlags methodFlags) override;
  ErrorCode Run() override;
  // Takes exactly one item for each position.
  ErrorCode SetData(const DataItem* items, int32_t count) override;

 private:
  const RecordMethodRow& row;
  std::vector<TensorDesc*> records;  // The host's own, by position.
};

}  // namespace ns_qim
