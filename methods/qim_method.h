#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <variant>

#include "base/guarded.h"
#include "base/names.h"
#include "models/model_zoo.h"

namespace ns_qim {

// The zoo made no holder for a method's model.
constexpr ErrorCode kNoHolderMade = Code(0xFF15FFBF);

// The base of every vision method. The registry calls Init once, and Run only after Init has
// returned; the host makes the calls for one method one at a time.
class qimMethod {
 public:
  // Where the item of one binding position goes. The field's type says how it is bound: a frame or
  // a record by reference, a record by copy, a single output value unchecked, or not at all.
  using Binding =
      std::variant<VideoFrame**, TensorDesc**, TensorDesc*, float**, uint32_t**, std::monostate>;

  virtual ~qimMethod();

  virtual ErrorCode Init(MethodFlags methodFlags) = 0;
  // Runs after a successful load, on the thread that loaded.
  virtual ErrorCode OnModelsLoaded() { return kSuccess; }
  // Runs just before the method is deleted. It waits for the load thread, which therefore never
  // meets a half-destroyed object.
  virtual ErrorCode Release();
  virtual ErrorCode Run() = 0;
  virtual ErrorCode SetData(const DataItem* items, int32_t count) = 0;

  // Why the latest SetData failed, by position and kind, for the log line of SetMethodIO; empty
  // after one that succeeded.
  const std::string& BindingProblem() const { return bindingProblem; }

 protected:
  // Whether loads meant for the load thread run inline instead.
  static bool UseSyncInit() { return false; }

  // Makes netWrapper and loads it, inline or on the load thread.
  ErrorCode LoadModel(MethodFlags methodFlags, ModelId modelId, bool sync);
  // Loads the netWrapper that is there, inline or on the load thread.
  ErrorCode LoadNetWrapper(bool sync);
  ErrorCode InitNetWrapper();

  // Runs `load` on the load thread, whose result survives only as the holders' states.
  template <typename Load>
  ErrorCode StartLoad(Load load) {
    if (UseSyncInit()) return load();
    JoinLoader();
    loaderThread = std::thread([load] { Guarded(kLoadFailed, load); });
    return kSuccess;
  }
  void JoinLoader();

  // Each checks one item and, unless out is null, stores what it carries.
  static ErrorCode BindFrame(const DataItem* item, VideoFrame** out);
  static ErrorCode BindTensor(const DataItem* item, TensorDesc* out);
  static ErrorCode BindTensorRef(const DataItem* item, void** out);
  // Binds the items in order, stops at the first failure and says what it was.
  ErrorCode BindItems(const DataItem* items, int32_t count, std::span<const Binding> positions,
                      ErrorCode tooManyItems);
  ErrorCode BindItems(const DataItem* items, int32_t count,
                      std::initializer_list<Binding> positions, ErrorCode tooManyItems) {
    return BindItems(items, count, std::span(positions.begin(), positions.end()), tooManyItems);
  }

  MethodFlags flags = 0;
  // Declared before every holder, because the networks refer to the zoo's bytes and graphs.
  const std::unique_ptr<ModelZoo> zoo = std::make_unique<ModelZoo>();
  std::unique_ptr<NetWrapper> netWrapper;
  std::string bindingProblem;

 private:
  static ErrorCode BindItem(const DataItem* item, const Binding& position);

  std::thread loaderThread;
};

}  // namespace ns_qim
