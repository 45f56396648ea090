#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dnnl/convolution_plan.h"
#include "dnnl/primitive_context.h"
#include "engine/mkl/mkl_blob.h"
#include "engine/qv_network.h"

namespace ns_qim {

// What an MKLNetwork is made of: its blobs, their memory, and the steps of a run. The layer
// operations wire it up; then come AllocateBuffers and RunWeightsNet, once.
//
// Everything here fails by throwing: dnnl::error for shapes that do not fit together,
// EngineRefusal for a missing blob or a network that is too large or too slow.
class MKLContext {
 public:
  using Step = std::function<void()>;
  // By the library's DNNL_ARG_ numbers.
  using Arguments = std::vector<std::pair<int, MKLBlob>>;

  void Init();
  void AllocateBuffers();
  void RunWeightsNet();
  void RunForwardNet();

  // ---- Blobs. They are handed out by value: a layer may take over the name of one that it reads.

  MKLBlob Find(const std::string& name) const;
  // `input` itself if it has the expected layout, else a copy that each run converts here.
  MKLBlob ConnectInput(const MKLBlob& input, const Desc& expected);
  // The same, but never in the buffer of `output`, for a step that cannot work in place.
  MKLBlob ConnectInput(const MKLBlob& input, const Desc& expected, const MKLBlob& output);
  // A blob without a name. Its values are undefined until a step writes them, in every run anew.
  MKLBlob CreateBlob(const Desc& desc);
  // Starts as zeros, and keeps what is written to it.
  MKLBlob CreatePersistentBlob(const Desc& desc);
  MKLBlob CreateOutput(const std::string& name, const Desc& desc);
  // Appends a row-major tensor to the store, and returns the blob that will hold its values in the
  // expected layout.
  MKLBlob CreateWeights(const Dims& dims, const Desc& expected, ParameterStore& params);
  // The same for the weights of `given` where the plan computes another convolution: a depthwise
  // one as a dense one, or one with fewer taps.
  MKLBlob CreatePlannedWeights(const ConvolutionPlan& plan, const ConvolutionShape& given,
                               ParameterStore& params);
  // Appends a row-major tensor of `dims` to the store, and returns a plain row of `count` floats
  // that `transform` makes of its values, once, for a step of the engine's own.
  using Transform = std::function<std::vector<float>(const float*)>;
  MKLBlob CreateTransformedWeights(const Dims& dims, int64_t count, Transform transform,
                                   ParameterStore& params);
  // Appends a row-major tensor of `dims` to the store, for weights that CreateDerivedWeights makes
  // of several tensors. Its values are there once the weights are loaded.
  const float* ReserveParameter(const Dims& dims, ParameterStore& params) {
    return AppendParameter(dims, params);
  }
  // A blob in the `expected` layout that holds the row-major values that `derive` makes, once the
  // weights are loaded.
  using Derive = std::function<std::vector<float>()>;
  MKLBlob CreateDerivedWeights(const Desc& expected, Derive derive);
  // The same for a bias; an empty descriptor gives an absent blob, which a primitive leaves out.
  MKLBlob CreateBias(const Desc& desc, ParameterStore& params);
  // Has `record` describe a plain blob from AllocateBuffers on.
  void Expose(const MKLBlob& blob, TensorDesc& record);

  // ---- Steps, which run in the order in which they were appended.

  static dnnl::primitive_attr Attributes() { return PrimitiveContext::Attributes(); }
  void AppendPrimitive(const dnnl::primitive_desc_base& descriptor, Arguments arguments);
  void AppendCopy(const MKLBlob& from, const MKLBlob& to);
  // `used` names every blob whose buffer the step touches.
  void AppendStep(const std::vector<MKLBlob>& used, Step step);
  // Counts the multiplications of a run, against a limit.
  void AddWork(int64_t results, int64_t operationsEach);

  static dnnl::algorithm EltwiseAlgorithm(ActivationType type, float* alpha);

  const dnnl::engine& Engine() const { return library->engine; }

  std::map<std::string, MKLBlob> blobs;
  // Results of concatenations whose parts layers write in place, made before the first such part.
  std::map<const Layer*, MKLBlob> concatResults;

 private:
  struct alignas(64) CacheLine {
    std::byte bytes[64];
  };

  void AddMemoryUse(size_t bytes);
  float* AppendParameter(const Dims& dims, ParameterStore& params);
  void ConvertWeights(const Desc& given, float* values, const MKLBlob& weights);

  std::optional<PrimitiveContext> library;
  std::deque<MKLBuffer> buffers;  // Blobs point into it.
  std::vector<CacheLine> arena;   // The buffers point into it.
  size_t memoryUse = 0;
  int64_t work = 0;

  std::vector<Step> bindings;  // Hand out the buffers' addresses.
  std::vector<Step> weightsNet;
  std::vector<Step> forwardNet;
};

}  // namespace ns_qim
