#pragma once

#include <initializer_list>
#include <memory>
#include <thread>
#include <variant>

#include "base/guarded.h"
#include "base/names.h"
#include "models/model_zoo.h"

namespace ns_qim {

// The base of every vision method. The registry calls Init once, and Run only after Init has
// returned; the host makes the calls for one method one at a time.
class qimMethod {
 public:
  virtual ~qimMethod();

  virtual ErrorCode Init(MethodFlags methodFlags) = 0;
  // Runs after a successful load, on the thread that loaded.
  virtual ErrorCode OnModelsLoaded() { return kSuccess; }
  // Runs just before the method is deleted. It waits for the load thread, which therefore never
  // meets a half-destroyed object.
  virtual ErrorCode Release();
  virtual ErrorCode Run() = 0;
  virtual ErrorCode SetData(const DataItem* items, int32_t count) = 0;

 protected:
  // Where the item of one binding position goes. The field's type says how it is bound: a frame or
  // a record by reference, a record by copy, a single output value unchecked, or not at all.
  using Binding =
      std::variant<VideoFrame**, TensorDesc**, TensorDesc*, float**, uint32_t**, std::monostate>;

  struct NamedOutput {
    const char* name;
    TensorDesc* bound;
  };

  // Whether loads meant for the load thread run inline instead.
  static bool UseSyncInit() { return false; }

  // Makes netWrapper and loads it, inline or on the load thread.
  ErrorCode LoadModel(MethodFlags methodFlags, ModelId modelId, bool sync);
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
  // Binds the items in order and stops at the first failure.
  static ErrorCode BindItems(const DataItem* items, int32_t count,
                             std::initializer_list<Binding> positions, ErrorCode tooManyItems);

  // Runs netWrapper on one frame and copies the outputs in order. Nothing is written unless the
  // required output, which is one of them, fits its binding.
  ErrorCode RunOnFrame(const char* input, VideoFrame* frame, NamedOutput required,
                       std::initializer_list<NamedOutput> outputs);
  // The same, but while there is no network to run the outputs are filled with zeros.
  ErrorCode RunOnFrameOrZero(const char* input, VideoFrame* frame, NamedOutput required,
                             std::initializer_list<NamedOutput> outputs);

  MethodFlags flags = 0;
  // Declared before every holder, because the networks refer to the zoo's bytes and graphs.
  std::shared_ptr<ModelZoo> zoo = std::make_shared<ModelZoo>();
  std::shared_ptr<NetWrapper> netWrapper;

 private:
  static ErrorCode BindItem(const DataItem* item, const Binding& position);

  std::thread loaderThread;
};

}  // namespace ns_qim
