/*
 * Wires up a network before any memory exists: blobs begin as sizes, steps as closures, and
 * addresses come later. AppendStep notes which steps touch a buffer, AllocateBuffers turns those
 * ranges into offsets in one arena, and the bindings then pass the addresses on. Closures
 * therefore capture MKLBuffer pointers and read `data` late. Init comes first, then the layers'
 * calls, AllocateBuffers, RunWeightsNet once the parameter store is filled, and RunForwardNet for
 * each run.
 */
#include "engine/mkl/mkl_context.h"

#include <algorithm>
#include <memory>

#include "cpu/buffer_plan.h"
#include "dnnl/row_copy.h"
#include "engine/engine_refusal.h"

namespace ns_qim {
namespace {

// Counted before buffers share their places.
constexpr size_t kMaxNetworkBytes = size_t{1} << 30;
// What the library reserves for the code of a primitive. Charged for every step, it also bounds the
// time that building takes.
constexpr size_t kBytesPerStep = size_t{256} << 10;
// Seconds per frame at best. A pooling window needs no weights, so a few lines of description could
// otherwise ask for hours.
constexpr int64_t kMaxWorkPerRun = int64_t{1} << 36;

}  // namespace

void MKLContext::Init() { library.emplace(); }

void MKLContext::AllocateBuffers() {
  std::vector<BufferLifetime> lifetimes;
  for (const MKLBuffer& buffer : buffers) {
    // Rounds up to whole cache lines, so 100 bytes take (100 + 63) / 64 = 2 lines and a buffer
    // starts on a 64-byte boundary.
    const size_t lines = (buffer.bytes + sizeof(CacheLine) - 1) / sizeof(CacheLine);
    // A persistent buffer spans the steps from the first to one past the last, so that no step's
    // buffer takes its place and what the weights net wrote survives from run to run.
    lifetimes.push_back(buffer.persistent
                            ? BufferLifetime{lines, 0, forwardNet.size()}
                            : BufferLifetime{lines, buffer.firstStep, buffer.lastStep});
  }
  const BufferPlan plan = PlanBuffers(lifetimes);
  // New lines are value-initialized to zero, which persistent blobs rely on. A later resize could
  // leave the addresses set below dangling.
  arena.resize(plan.size);
  for (size_t i = 0; i < buffers.size(); ++i) {
    buffers[i].data = reinterpret_cast<float*>(arena.data() + plan.offsets[i]);
  }
  // Runs once every `data` is set, since the bindings copy addresses. Taking the vector out makes
  // them run once and frees what they captured.
  for (const Step& bind : std::exchange(bindings, {})) bind();
}

// The closures hold pointers into the parameter store and write through `data`, so both must be
// ready. They are dropped afterwards, and a second call does nothing.
void MKLContext::RunWeightsNet() {
  for (const Step& step : std::exchange(weightsNet, {})) step();
}

void MKLContext::RunForwardNet() {
  for (const Step& step : forwardNet) step();
  library->stream.wait();
}

MKLBlob MKLContext::Find(const std::string& name) const {
  const auto found = blobs.find(name);
  if (found == blobs.end()) throw EngineRefusal(kLayerRefused, "no blob of that name");
  return found->second;
}

MKLBlob MKLContext::ConnectInput(const MKLBlob& input, const Desc& expected) {
  return ConnectInput(input, expected, MKLBlob{});
}

MKLBlob MKLContext::ConnectInput(const MKLBlob& input, const Desc& expected,
                                 const MKLBlob& output) {
  // An absent `output` has a null buffer, so the second test then holds for any real input.
  if (input.desc == expected && input.buffer != output.buffer) return {expected, input.buffer};
  const MKLBlob copy = CreateBlob(expected);
  AppendCopy(input, copy);
  return copy;
}

MKLBlob MKLContext::CreateBlob(const Desc& desc) {
  AddMemoryUse(desc.get_size());
  // A deque does not move its elements as it grows at the end, so this address stays valid for
  // blobs and closures.
  return {desc, &buffers.emplace_back(MKLBuffer{.bytes = desc.get_size()})};
}

MKLBlob MKLContext::CreateOutput(const std::string& name, const Desc& desc) {
  return blobs[name] = CreateBlob(desc);
}

MKLBlob MKLContext::CreateWeights(const Dims& dims, const Desc& expected, ParameterStore& params) {
  float* values = AppendParameter(dims, params);
  const MKLBlob weights = CreatePersistentBlob(expected);
  weightsNet.emplace_back([=, this] { ConvertWeights(RowMajorDesc(dims), values, weights); });
  return weights;
}

MKLBlob MKLContext::CreatePlannedWeights(const ConvolutionPlan& plan, const ConvolutionShape& given,
                                         ParameterStore& params) {
  const float* values = AppendParameter(given.WeightDims(), params);
  const Desc expected = plan.descriptor.weights_desc();
  const MKLBlob weights = CreatePersistentBlob(expected);
  weightsNet.emplace_back([=, this] {
    std::vector<float> planned = PlannedWeights(plan, given, values);
    ConvertWeights(RowMajorDesc(expected.dims()), planned.data(), weights);
  });
  return weights;
}

MKLBlob MKLContext::CreateTransformedWeights(const Dims& dims, int64_t count, Transform transform,
                                             ParameterStore& params) {
  const float* values = AppendParameter(dims, params);
  const MKLBlob weights = CreatePersistentBlob(RowMajorDesc({count}));
  weightsNet.emplace_back([=, transform = std::move(transform)] {
    const std::vector<float> transformed = transform(values);
    // Checked before the copy, which could otherwise write past the `count` floats of the buffer.
    RequireShape(transformed.size() == static_cast<size_t>(count),
                 "transformed weights of another size");
    std::ranges::copy(transformed, weights.buffer->data);
  });
  return weights;
}

MKLBlob MKLContext::CreateDerivedWeights(const Desc& expected, Derive derive) {
  const MKLBlob weights = CreatePersistentBlob(expected);
  weightsNet.emplace_back([=, this, derive = std::move(derive)] {
    std::vector<float> values = derive();
    RequireShape(values.size() == static_cast<size_t>(DimsElementCount(expected.dims())),
                 "derived weights of another size");
    ConvertWeights(RowMajorDesc(expected.dims()), values.data(), weights);
  });
  return weights;
}

MKLBlob MKLContext::CreateBias(const Desc& desc, ParameterStore& params) {
  return desc.is_zero() ? MKLBlob{} : CreateWeights(desc.dims(), desc, params);
}

void MKLContext::Expose(const MKLBlob& blob, TensorDesc& record) {
  blob.buffer->persistent = true;
  const auto count = static_cast<uint32_t>(DimsElementCount(blob.desc.dims()));
  // The address is known only in AllocateBuffers, so `record` is held by reference and must live
  // until then.
  bindings.emplace_back([&record, buffer = blob.buffer, count] {
    record = {TensorType::F32, buffer->data, count};
  });
}

void MKLContext::AppendPrimitive(const dnnl::primitive_desc_base& descriptor, Arguments arguments) {
  // The scratchpad is an unnamed blob that only this step uses, so its place can be shared with
  // buffers of other steps.
  if (const Desc scratch = descriptor.scratchpad_desc(); scratch.get_size() > 0) {
    arguments.emplace_back(DNNL_ARG_SCRATCHPAD, CreateBlob(scratch));
  }
  // Absent blobs go first, since index i must mean the same argument in `descs` and in `used`, and
  // AppendStep dereferences the buffers.
  std::erase_if(arguments, [](const auto& argument) { return !argument.second.buffer; });
  BoundPrimitive::Arguments descs;
  std::vector<MKLBlob> used;
  for (const auto& [role, blob] : arguments) {
    descs.emplace_back(role, blob.desc);
    used.push_back(blob);
  }
  const auto primitive = std::make_shared<BoundPrimitive>(descriptor, descs, Engine());
  bindings.emplace_back([primitive, used] {
    for (size_t i = 0; i < used.size(); ++i) {
      primitive->Bind(i, used[i].buffer->data + used[i].start);
    }
  });
  AppendStep(used, [primitive, stream = library->stream] { primitive->Run(stream); });
}

void MKLContext::AppendCopy(const MKLBlob& from, const MKLBlob& to) {
  RequireShape(from.desc.dims() == to.desc.dims(), "a blob does not have the declared shape");
  if (const auto rows = RowCopy::Between(from.desc, to.desc)) {
    AppendStep({from, to}, [copy = *rows, source = from.buffer, target = to.buffer] {
      copy(source->data, target->data);
    });
    return;
  }
  AppendPrimitive(
      dnnl::reorder::primitive_desc(Engine(), from.desc, Engine(), to.desc, Attributes()),
      {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, to}});
}

void MKLContext::AppendStep(const std::vector<MKLBlob>& used, Step step) {
  AddMemoryUse(kBytesPerStep);
  for (const MKLBlob& blob : used) {
    // The size is the index that this step is about to get, so the push comes last. A buffer
    // touched by steps 2 and 5 lives from 2 to 5; one left out of `used` could share its place
    // with a buffer still in use.
    blob.buffer->firstStep = std::min(blob.buffer->firstStep, forwardNet.size());
    blob.buffer->lastStep = forwardNet.size();
  }
  forwardNet.push_back(std::move(step));
}

void MKLContext::AddWork(int64_t results, int64_t operationsEach) {
  // Dividing instead of multiplying avoids overflow, and `results` must not be zero. With no work
  // so far, 2^20 results allow 2^36 / 2^20 = 2^16 operations each, and one more is refused.
  if (operationsEach > (kMaxWorkPerRun - work) / results) {
    throw EngineRefusal(kLayerRefused, "network too slow");
  }
  work += results * operationsEach;
}

// Only ReLU6 writes `alpha`, as its upper bound. For plain ReLU it is the slope below zero, so the
// caller must start it at 0.
dnnl::algorithm MKLContext::EltwiseAlgorithm(ActivationType type, float* alpha) {
  switch (type) {
    case ACTIVATION_ReLU:
      return dnnl::algorithm::eltwise_relu;
    case ACTIVATION_ReLU6:
      *alpha = 6;
      return dnnl::algorithm::eltwise_bounded_relu;
    case ACTIVATION_Sigmoid:
      return dnnl::algorithm::eltwise_logistic;
    case ACTIVATION_Tanh:
      return dnnl::algorithm::eltwise_tanh;
    case ACTIVATION_Linear:
      return dnnl::algorithm::eltwise_linear;
    default:
      throw EngineRefusal(kLayerRefused, "activation type not supported");
  }
}

void MKLContext::AddMemoryUse(size_t bytes) {
  // `memoryUse` never exceeds the limit, so the subtraction cannot wrap, and a huge `bytes` is
  // caught before the sum.
  if (bytes > kMaxNetworkBytes - memoryUse) throw EngineRefusal(kLayerRefused, "network too large");
  memoryUse += bytes;
}

MKLBlob MKLContext::CreatePersistentBlob(const Desc& desc) {
  const MKLBlob blob = CreateBlob(desc);
  blob.buffer->persistent = true;
  return blob;
}

float* MKLContext::AppendParameter(const Dims& dims, ParameterStore& params) {
  const size_t count = DimsElementCount(dims);
  // Charged on top of the blob that will hold the converted values: 1000 weights add 4000 bytes
  // here.
  AddMemoryUse(count * sizeof(float));
  return params.emplace_back(count).data();
}

void MKLContext::ConvertWeights(const Desc& given, float* values, const MKLBlob& weights) {
  library->Convert(given, values, weights.desc, weights.buffer->data);
}

}  // namespace ns_qim
