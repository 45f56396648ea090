// CompiledModel on OpenCV's DNN module.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>
#include <utility>
#include <vector>

#include "platform/compiled_model.h"
#include "platform/image_planes.h"
#include "platform/onnx_check.h"
#include "platform/system.h"

namespace ns_qim {
namespace {

// Protocol buffers end at 2 GiB.
constexpr uint64_t kMaxFileBytes = (uint64_t{1} << 31) - 1;

// These settings are those of the library's private copy of OpenCV, not the host's.
void ConfigureOpenCv() {
  [[maybe_unused]] static const bool configured = [] {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // Its pool spins between frames, which costs several times what the model itself does.
    cv::setNumThreads(0);
    return true;
  }();
}

bool IsOfKind(const Feature& feature, FeatureKind kind) {
  if (kind == FeatureKind::MULTI_ARRAY) return std::holds_alternative<MultiArray>(feature.value);
  const auto* image = std::get_if<PixelBuffer*>(&feature.value);
  return image && *image;
}

// OpenCV would take an input of any size, so the sizes are compared here.
bool FillBlob(const Feature& feature, const FeatureDescription& declared, cv::Mat& blob) {
  if (const auto* array = std::get_if<MultiArray>(&feature.value)) {
    if (array->size() != blob.total()) return false;
    std::memcpy(blob.data, array->data(), array->size_bytes());
    return true;
  }
  const PixelBuffer& image = *std::get<PixelBuffer*>(feature.value);
  if (image.Width() != declared.Width() || image.Height() != declared.Height() ||
      PlaneCount(image.Format()) != declared.Channels()) {
    return false;
  }
  ImageToPlanes(image, blob.ptr<float>());
  return true;
}

class OpenCvModel final : public CompiledModel {
 public:
  OpenCvModel(const std::vector<uint8_t>& onnx, ModelDescription features)
      : description(std::move(features)),
        net(cv::dnn::readNetFromONNX(onnx)),
        images(description.outputs.size()) {
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    for (const FeatureDescription& input : description.inputs) {
      inputBlobs.emplace_back(input.shape, CV_32F, cv::Scalar(0));
    }
    for (const FeatureDescription& output : description.outputs) {
      PixelBuffer& image = images[result.size()];
      if (output.kind == FeatureKind::IMAGE &&
          !image.Allocate(output.outputFormat, output.Width(), output.Height())) {
        throw std::bad_alloc();
      }
      outputNames.push_back(output.name);
      result.push_back({output.name, {}});
    }
    // OpenCV plans its memory and fuses its layers in the first pass, which is better spent here
    // than on a frame. A graph that fails now fails again in each prediction.
    Forward();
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
      if (!FillBlob(features[i], description.inputs[i], inputBlobs[i])) return std::nullopt;
    }
    if (!Forward() || !ResultsAreAsDeclared()) return std::nullopt;

    for (size_t i = 0; i < result.size(); ++i) {
      const float* values = outputBlobs[i].ptr<float>();
      if (description.outputs[i].kind == FeatureKind::IMAGE) {
        PlaneToImage(values, images[i]);
        result[i].value = &images[i];
      } else {
        result[i].value = MultiArray(values, outputBlobs[i].total());
      }
    }
    return result;
  }

 private:
  bool Forward() {
    try {
      for (size_t i = 0; i < inputBlobs.size(); ++i) {
        net.setInput(inputBlobs[i], description.inputs[i].name);
      }
      net.forward(outputBlobs, outputNames);
      return true;
    } catch (const cv::Exception&) {
      return false;
    } catch (const std::logic_error& error) {
      throw PlatformException(error.what());
    }
  }

  bool ResultsAreAsDeclared() const {
    return std::ranges::equal(outputBlobs, description.outputs,
                              [](const cv::Mat& blob, const FeatureDescription& declared) {
                                return blob.type() == CV_32F && blob.isContinuous() &&
                                       blob.total() == declared.Count();
                              });
  }

  ModelDescription description;
  cv::dnn::Net net;
  std::span<const Feature> provided;
  // One entry per input.
  std::vector<cv::Mat> inputBlobs;
  // One entry per output.
  std::vector<std::string> outputNames;
  std::vector<cv::Mat> outputBlobs;  // Views of the net's own memory, which each pass overwrites.
  std::vector<PixelBuffer> images;
  std::vector<Feature> result;
};

std::unique_ptr<CompiledModel> ReadModel(const std::string& folder) {
  const auto read = [&](const char* name, std::vector<uint8_t>& bytes) {
    return System::Current().ReadFile(folder + name, kMaxFileBytes, bytes) == FileResult::DONE;
  };
  std::vector<uint8_t> json;
  std::vector<uint8_t> onnx;
  if (!read("/model.espresso.shape", json) || !read("/model.espresso.net", onnx)) return nullptr;
  std::optional<ModelDescription> description = ParseFeatureDescription(json);
  if (!description || !IsSoundOnnxModel(onnx, *description)) return nullptr;

  // OpenCV builds its singletons during the first loads, some of them without proper locking.
  static constinit std::mutex oneLoadAtATime;
  const std::lock_guard lock(oneLoadAtATime);
  ConfigureOpenCv();
  try {
    return std::make_unique<OpenCvModel>(onnx, std::move(*description));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

LoadedModel LoadCompiledModel(const std::string& folder,
                              const std::optional<ModelConfiguration>& /*configuration*/) {
  LoadedModel loaded{ReadModel(folder)};
  loaded.reportedError = !loaded.model;
  return loaded;
}

}  // namespace ns_qim
