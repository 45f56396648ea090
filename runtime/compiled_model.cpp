// The runtime behind LoadCompiledModel: a graph read, prepared and run by the library itself.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/system.h"
#include "runtime/image_planes.h"
#include "runtime/limits.h"
#include "runtime/onnx_import.h"
#include "runtime/onnx_payloads.h"
#include "runtime/refusal.h"
#include "runtime/runtime_model.h"

namespace ns_qim {
namespace {

using runtime::DataType;
using runtime::TensorView;

// A graph's file counts against the model's memory limit beside its structure, encoded and
// parsed, so a larger one could not fit; it is refused before it is read.
constexpr uint64_t kMaxFileBytes = runtime::kMaxModelBytes / 2;

// A load that counted more than this gives its freed memory back to the system when it ends: the
// heap keeps what a load of many small parts freed, and it would stay resident.
constexpr int64_t kTrimmedBytes = int64_t{16} << 20;

// Where the process allocates through another allocator (a sanitizer's, or one a host links in),
// the C library's heap is set up by the first trim; two models ending at once on two threads
// would both set it up and one would walk it half built. One trim at a time.
void ReturnFreedMemory() {
#if defined(__GLIBC__)
  static std::mutex trimming;
  const std::lock_guard<std::mutex> lock(trimming);
  malloc_trim(0);
#endif
}

bool IsOfKind(const Feature& feature, FeatureKind kind) {
  if (kind == FeatureKind::MULTI_ARRAY) return std::holds_alternative<MultiArray>(feature.value);
  const auto* image = std::get_if<PixelBuffer*>(&feature.value);
  return image && *image;
}

class RuntimeModel final : public CompiledModel {
 public:
  RuntimeModel(ModelDescription features, runtime::PreparedModel prepared)
      : description(std::move(features)),
        model(std::move(prepared)),
        images(description.outputs.size()),
        converted(description.outputs.size()) {
    for (size_t i = 0; i < description.outputs.size(); ++i) {
      const FeatureDescription& output = description.outputs[i];
      if (output.kind == FeatureKind::IMAGE &&
          !images[i].Allocate(output.outputFormat, output.Width(), output.Height())) {
        throw std::bad_alloc();
      }
      if (model.outputTypes[i] != DataType::FLOAT) converted[i].resize(output.Count());
      result.push_back({output.name, {}});
    }
    arraysKept = !OutputMeetsInput();
  }

  // The steps of a primitive library hold memory that no count sees, so whatever the model
  // counted, its end gives the heap's free memory back.
  ~RuntimeModel() override {
    model = {};
    ReturnFreedMemory();
  }

  const ModelDescription& Description() const override { return description; }

  bool ProvideFeatures(std::span<const Feature> features) override {
    provided = {};
    if (features.size() != description.inputs.size()) return false;
    for (size_t i = 0; i < features.size(); ++i) {
      const FeatureDescription& input = description.inputs[i];
      if (features[i].name != input.name || !IsOfKind(features[i], input.kind)) return false;
    }
    provided = features;
    return true;
  }

  std::optional<std::span<const Feature>> Predict() override {
    const std::span<const Feature> features = std::exchange(provided, {});
    if (features.empty()) return std::nullopt;
    for (size_t i = 0; i < features.size(); ++i) {
      if (!FillInput(features[i], description.inputs[i], model.program->View(model.inputs[i]),
                     i < model.channelsLastInputs.size() && model.channelsLastInputs[i])) {
        return std::nullopt;
      }
    }
    // A failed step leaves the previous result's images as they were.
    if (!model.program->Run()) return std::nullopt;
    for (size_t i = 0; i < result.size(); ++i) {
      const float* values = OutputFloats(i);
      if (description.outputs[i].kind == FeatureKind::IMAGE) {
        PlaneToImage(values, images[i]);
        result[i].value = &images[i];
      } else {
        result[i].value = MultiArray(values, description.outputs[i].Count());
      }
    }
    return result;
  }

  bool KeepsArrays() const override { return arraysKept; }

 private:
  // An output that lies in an input's memory, as one that only reshapes it does, changes as soon
  // as the next prediction fills its inputs, even if that prediction then fails.
  bool OutputMeetsInput() const {
    const auto bytes = [&](int32_t value) {
      const TensorView view = model.program->View(value);
      const auto first = reinterpret_cast<uintptr_t>(view.data);
      return std::pair{first, first + view.Count() * runtime::ElementSize(view.type)};
    };
    for (size_t i = 0; i < model.outputs.size(); ++i) {
      if (model.outputTypes[i] != DataType::FLOAT) continue;  // Handed out from a copy.
      const auto [outputFirst, outputEnd] = bytes(model.outputs[i]);
      for (const int32_t input : model.inputs) {
        const auto [inputFirst, inputEnd] = bytes(input);
        if (outputFirst < inputEnd && inputFirst < outputEnd) return true;
      }
    }
    return false;
  }

  // The runtime takes no input of another size than described.
  static bool FillInput(const Feature& feature, const FeatureDescription& declared,
                        const TensorView& buffer, bool channelsLast) {
    if (const auto* array = std::get_if<MultiArray>(&feature.value)) {
      if (array->size() != declared.Count()) return false;
      std::memcpy(buffer.data, array->data(), array->size_bytes());
      return true;
    }
    const PixelBuffer& image = *std::get<PixelBuffer*>(feature.value);
    if (image.Width() != declared.Width() || image.Height() != declared.Height() ||
        PlaneCount(image.Format()) != declared.Channels()) {
      return false;
    }
    if (channelsLast) {
      ImageToPixels(image, buffer.Data<float>());
    } else {
      ImageToPlanes(image, buffer.Data<float>());
    }
    return true;
  }

  // Integers and truth values reach the caller as floats.
  const float* OutputFloats(size_t index) {
    const TensorView view = model.program->View(model.outputs[index]);
    std::vector<float>& floats = converted[index];
    const auto widen = [&]<class T>(const T* values) {
      std::transform(values, values + floats.size(), floats.begin(),
                     [](T value) { return static_cast<float>(value); });
    };
    switch (model.outputTypes[index]) {
      case DataType::FLOAT:
        return view.Data<float>();
      case DataType::BOOL:
      case DataType::UINT8:
        widen(view.Data<uint8_t>());
        break;
      case DataType::INT8:
        widen(view.Data<int8_t>());
        break;
      case DataType::INT16:
        widen(view.Data<int16_t>());
        break;
      case DataType::UINT16:
        widen(view.Data<uint16_t>());
        break;
      case DataType::INT32:
        widen(view.Data<int32_t>());
        break;
      case DataType::UINT32:
        widen(view.Data<uint32_t>());
        break;
      case DataType::INT64:
        widen(view.Data<int64_t>());
        break;
      case DataType::UINT64:
        widen(view.Data<uint64_t>());
        break;
    }
    return floats.data();
  }

  ModelDescription description;
  runtime::PreparedModel model;
  std::span<const Feature> provided;
  // One entry per output.
  std::vector<PixelBuffer> images;
  std::vector<std::vector<float>> converted;
  std::vector<Feature> result;
  bool arraysKept = false;
};

// The graph's file, read in parts: its structure, and each weight straight into its tensor.
class FileBytes final : public runtime::ModelBytes {
 public:
  explicit FileBytes(std::unique_ptr<ReadableFile> file) : file(std::move(file)) {}
  uint64_t Size() const override { return file->Size(); }
  bool Read(uint64_t offset, std::span<uint8_t> into) const override {
    return file->ReadAt(offset, into);
  }

 private:
  std::unique_ptr<ReadableFile> file;
};

LoadedModel LoadGraph(const runtime::ModelBytes& onnx, std::span<const uint8_t> features,
                      const runtime::OperatorSet& operators) {
  std::optional<ModelDescription> description = ParseFeatureDescription(features);
  if (!description) return {nullptr, true, "the feature description is not valid"};
  // What a large file's parse and import freed, whether the load succeeds or not.
  struct TrimAfter {
    bool large;
    ~TrimAfter() {
      if (large) ReturnFreedMemory();
    }
  } trim{static_cast<int64_t>(onnx.Size()) > kTrimmedBytes / 16};
  try {
    runtime::ImportedGraph graph = runtime::ImportOnnx(onnx, *description);
    trim.large = trim.large || graph.bytes > kTrimmedBytes;
    runtime::PreparedModel prepared = runtime::Prepare(std::move(graph), *description, operators);
    return {
        std::make_unique<RuntimeModel>(std::move(*description), std::move(prepared)), false, {}};
  } catch (const runtime::Refusal& refusal) {
    return {nullptr, true, refusal.what()};
  } catch (const runtime::Unsupported& why) {
    return {nullptr, true, why.what()};
  }
}

}  // namespace

LoadedModel LoadRuntimeModel(std::span<const uint8_t> onnx, std::span<const uint8_t> features,
                             const runtime::OperatorSet& operators) {
  return LoadGraph(runtime::BytesInMemory(onnx), features, operators);
}

LoadedModel LoadCompiledModel(const std::string& folder,
                              const std::optional<ModelConfiguration>& /*configuration*/) {
  std::vector<uint8_t> json;
  std::unique_ptr<ReadableFile> onnx =
      System::Current().OpenForReading(folder + "/model.espresso.net");
  if (onnx && onnx->Size() > kMaxFileBytes) {
    return {nullptr, true,
            "the graph's file is over " + std::to_string(kMaxFileBytes >> 20) +
                " MiB, more than a model's memory could hold once it is parsed"};
  }
  if (!onnx || System::Current().ReadFile(folder + "/model.espresso.shape", kMaxFileBytes, json) !=
                   FileResult::DONE) {
    return {nullptr, true, "the model's files cannot be read"};
  }
  return LoadGraph(FileBytes(std::move(onnx)), json, runtime::BuiltInOperators());
}

}  // namespace ns_qim
