#pragma once

#include <atomic>
#include <optional>
#include <span>
#include <vector>

#include "methods/qim_method.h"

namespace ns_qim {

// Per channel, what the CPU engine subtracts from a frame's bytes and then divides them by.
struct Normalisation {
  float mean[3];
  float std[3];
};

// One of the network's outputs and the binding position, from 1, of the host's record for it.
struct FrameOutput {
  const char* name;
  int32_t position;
};

enum class Loading { INLINE, ON_THREAD };

// Everything that differs between the methods that run one network on one frame and copy its
// outputs into the host's buffers.
struct FrameMethodRow {
  int32_t methodId;
  ModelId model;
  // INLINE: Init returns the outcome of the load. ON_THREAD: Init returns once the load has
  // started, and the outcome shows in later runs.
  Loading loading;
  std::optional<Normalisation> normalisation;  // None leaves the network's own.
  const char* input;                           // The network's name for the frame at position 0.
  // In the order they are copied. Position 1 is required; every other one may be left unbound.
  std::span<const FrameOutput> outputs;
  // Whether a run while the network is not ready zeroes every output, then succeeds while the load
  // goes on or answers kLoadFailed after it failed. Otherwise such a run answers the holder's code.
  bool zerosWhileLoading;
  ErrorCode noHolder;      // The zoo made no holder.
  ErrorCode notBound;      // Run without the frame or the required output.
  ErrorCode tooManyItems;  // More items than positions; those before are bound.
};

// The row of the method id, or null when it is none of these methods.
const FrameMethodRow* FindFrameMethodRow(int32_t methodId);

// Binds the frame by reference and each output record by copy, so that a host that changes a
// record binds it again.
class FrameMethod final : public qimMethod {
 public:
  explicit FrameMethod(const FrameMethodRow& row);

  ErrorCode Init(MethodFlags methodFlags) override;
  ErrorCode Run() override;
  ErrorCode SetData(const DataItem* items, int32_t count) override;

 private:
  struct NamedOutput {
    const char* name;
    TensorDesc* bound;
  };

  // Nothing is written unless the required output fits its record.
  ErrorCode RunNetwork();
  // Logs each bound output whose count differs from what the model describes.
  void WarnOfMisfits() const;

  const FrameMethodRow& row;
  VideoFrame* frame = nullptr;
  std::vector<TensorDesc> records;   // Copies of the host's, position 1 first.
  std::vector<Binding> positions;    // The frame, then the records.
  std::vector<NamedOutput> outputs;  // The records in the row's order.
  NamedOutput required;
  bool reportedMisfit = false;  // Whether a run has logged that the required output does not fit.
  // Set once Init has made the holder. A host may bind from another thread while the first
  // CreateMethod still runs Init; the binding's checks look at the holder only after this.
  std::atomic<bool> holderMade{false};
};

}  // namespace ns_qim
