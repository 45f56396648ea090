// QIMNetwork::Execute: the caller's records become features, and the result's features records.
#include <algorithm>
#include <cstring>

#include "base/frame_record.h"
#include "coreml/core_ml_session.h"
#include "coreml/qim_network.h"
#include "cpu/pixel_conversion.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kNoModel = Code(0xFF99FFF6);
constexpr ErrorCode kInputNotGiven = Code(0xFF87FFBA);
constexpr ErrorCode kInputNotAnImage = Code(0xFF38FFBF);
constexpr ErrorCode kNoPixelBuffer = Code(0xFF7AFFBF);
constexpr ErrorCode kUnsupportedFrameFormat = Code(0xFF52FFBA);
constexpr ErrorCode kNoMultiArray = Code(0xFF18FF00);
constexpr ErrorCode kUnsupportedInputKind = Code(0xFF0FFFFF);
constexpr ErrorCode kFeaturesRefused = Code(0xFF09FF00);
constexpr ErrorCode kPredictionFailed = Code(0xFF05FF00);
constexpr ErrorCode kUnsupportedOutputFormat = Code(0xFEE0FFFF);
constexpr ErrorCode kOutputHasNoPixels = Code(0xFED2FFBF);
constexpr ErrorCode kUnsupportedOutputKind = Code(0xFEB4FFFF);
constexpr ErrorCode kPredictionThrew = Code(0xFEACFF00);

// The count of a PIXEL_BUFFER record: the size of the handle.
constexpr uint32_t kPixelBufferCount = 8;

// ---- Inputs -------------------------------------------------------------------------------------

// How each format that an image input takes is read, and what it becomes.
struct FrameKind {
  PixelFormat format;
  PixelBufferFormat image;
  FrameLayout layout;  // Images start at the first byte of each plane: roiX and roiY are ignored.
};

constexpr FrameKind kFrameKinds[] = {
    {PIXEL_BGRA, PixelBufferFormat::BGRA32, {.pixelBytes = 4, .appliesOrigin = false}},
    {PIXEL_ARGB, PixelBufferFormat::ARGB32, {.pixelBytes = 4, .appliesOrigin = false}},
    {PIXEL_ARGB_ALT, PixelBufferFormat::ARGB32, {.pixelBytes = 4, .appliesOrigin = false}},
    {PIXEL_GRAY8, PixelBufferFormat::GRAY8, {.pixelBytes = 1, .appliesOrigin = false}},
    // Repacked as ARGB, with rows as far apart as the low halves of the strides say.
    {PIXEL_PLANAR3,
     PixelBufferFormat::ARGB32,
     {.pixelBytes = 1, .planes = 3, .appliesOrigin = false, .shortStrides = true}},
};

bool InterleavePlanes(const VideoFrame& frame, PixelBuffer& image) {
  if (!image.Allocate(PixelBufferFormat::ARGB32, frame.roiWidth, frame.roiHeight)) return false;
  // The cast keeps the low 32 bits with their sign: 0x100000280 gives 640, and 0xFFFFFF00 gives
  // -256, for rows that run upwards.
  const int64_t strides[3] = {static_cast<int32_t>(frame.strides[0]),
                              static_cast<int32_t>(frame.strides[1]),
                              static_cast<int32_t>(frame.strides[2])};
  GetPixelConverters()->MergePlanes(image.Row(0), static_cast<int64_t>(image.BytesPerRow()),
                                    frame.planes, strides, frame.roiWidth, frame.roiHeight);
  return true;
}

ErrorCode MakePixelBuffer(const VideoFrame& frame, PixelBuffer& image) {
  if (!frame.planes[0]) return kNoPixelBuffer;
  const FrameKind* kind = std::ranges::find(kFrameKinds, frame.pixelFormat, &FrameKind::format);
  if (kind == std::end(kFrameKinds)) return kUnsupportedFrameFormat;
  // The record has to pass this check before its sizes and strides are used to reach any pixels.
  if (const ErrorCode result = CheckFrameRecord(frame, kind->layout)) return result;

  // Three separate planes have to be merged into newly allocated pixels. The other formats already
  // lie in one plane, which is handed over with its own stride.
  const bool made = kind->format == PIXEL_PLANAR3
                        ? InterleavePlanes(frame, image)
                        : image.Wrap(kind->image, frame.roiWidth, frame.roiHeight, frame.planes[0],
                                     frame.strides[0]);
  return made ? kSuccess : kNoPixelBuffer;
}

ErrorCode MakeImageFeature(const TensorDesc& record, PixelBuffer& image, Feature& feature) {
  if (!IsHandle(record.type)) return kInputNotAnImage;
  if (!record.data) return kNoPixelBuffer;
  if (record.type == TensorType::PIXEL_BUFFER) {
    // The feature points at the caller's own pixel buffer, which must therefore last until the
    // prediction has ended.
    feature.value = static_cast<PixelBuffer*>(record.data);
    return kSuccess;
  }
  // Set before the image is made. If making it fails, MakeFeatures returns the error and the
  // feature never reaches the model.
  feature.value = &image;
  return MakePixelBuffer(*static_cast<const VideoFrame*>(record.data), image);
}

// A record may be longer than the input; the rest is not read.
ErrorCode MakeArrayFeature(const TensorDesc& record, size_t count, Feature& feature) {
  // For an input of 12 floats, a record of 16 is accepted and one of 10 is refused.
  if (!record.data || !HoldsFloats(record.type) || record.count < count) return kNoMultiArray;
  feature.value = MultiArray(static_cast<const float*>(record.data), count);
  return kSuccess;
}

ErrorCode MakeFeatures(CoreMlSession& session, const TensorMap& callerInputs) {
  // Slot i of inputFeatures and inputImages belongs to description i. Neither vector changes size
  // here, so the pointers to the images stay good through the prediction. Caller records that the
  // model does not describe are ignored.
  for (size_t i = 0; i < session.inputDescriptions.size(); ++i) {
    const FeatureDescription& input = session.inputDescriptions[i];
    const auto given = callerInputs.find(input.name);
    if (given == callerInputs.end()) return kInputNotGiven;
    if (input.kind == FeatureKind::OTHER) return kUnsupportedInputKind;

    Feature& feature = session.inputFeatures[i];
    feature.name = input.name;
    const ErrorCode result = input.kind == FeatureKind::IMAGE
                                 ? MakeImageFeature(given->second, session.inputImages[i], feature)
                                 : MakeArrayFeature(given->second, input.Count(), feature);
    if (result != kSuccess) return result;
  }
  return kSuccess;
}

// ---- Outputs ------------------------------------------------------------------------------------

uint8_t* OutputBuffer(CoreMlSession& session, std::string_view name, size_t bytes) {
  auto entry = session.outputBuffers.find(name);
  if (entry == session.outputBuffers.end()) {
    // The key is turned into a string only the first time a name is seen; later frames find it by
    // the view.
    entry = session.outputBuffers.try_emplace(std::string(name)).first;
  }
  std::vector<uint8_t>& buffer = entry->second;
  // Growing in place would free bytes that the last successful prediction's records may point
  // into. With a capacity of 100, a request for 150 sets the old buffer aside and starts a new
  // one, while a request for 80 reuses it. A buffer that never held memory has nothing to set
  // aside.
  if (bytes > buffer.capacity() && buffer.data()) {
    session.outgrownBuffers.emplace_back().swap(buffer);
  }
  buffer.resize(bytes);
  return buffer.data();
}

ErrorCode PublishImage(CoreMlSession& session, std::string_view name, PixelBuffer& image,
                       TensorMap& results) {
  // The record carries the pixel buffer itself, so its format does not matter and no pixels are
  // copied. The packed form below takes only the two gray formats.
  if (session.pixelBufferOutputs) {
    SetTensor(results, name, {TensorType::PIXEL_BUFFER, &image, kPixelBufferCount});
    return kSuccess;
  }
  const PixelBufferFormat format = image.Format();
  if (format != PixelBufferFormat::GRAY8 && format != PixelBufferFormat::GRAY16_HALF) {
    return kUnsupportedOutputFormat;
  }
  // The record counts bytes, not pixels: a 4 by 3 GRAY16_HALF image has rows of 8 bytes and a
  // count of 24.
  const size_t rowBytes = image.Width() * BytesPerPixel(format);
  const size_t bytes = rowBytes * image.Height();
  uint8_t* packed = OutputBuffer(session, name, bytes);
  // `packed` can also be null when the image has no area, since an empty vector may have no
  // memory.
  if (!image.Row(0) || !packed) return kOutputHasNoPixels;

  // Copied row by row because the image's rows may be padded, while the packed ones follow each
  // other directly.
  for (int32_t y = 0; y < image.Height(); ++y) {
    std::memcpy(packed + y * rowBytes, image.Row(y), rowBytes);
  }
  SetTensor(results, name, {TensorType::U8, packed, static_cast<uint32_t>(bytes)});
  return kSuccess;
}

ErrorCode Publish(CoreMlSession& session, const Feature& feature, TensorMap& results) {
  // An output without a value gets no record and does not fail the prediction.
  if (std::holds_alternative<std::monostate>(feature.value)) return kSuccess;
  if (const auto* image = std::get_if<PixelBuffer*>(&feature.value)) {
    return PublishImage(session, feature.name, **image, results);
  }
  const auto* array = std::get_if<MultiArray>(&feature.value);
  if (!array) return kUnsupportedOutputKind;

  const auto count = static_cast<uint32_t>(array->size());
  if (session.model->KeepsArrays()) {
    // Records only read what they point to; the model keeps the floats until it next succeeds.
    auto* floats = const_cast<float*>(array->data());
    SetTensor(results, feature.name, {TensorType::F32, floats, count});
    return kSuccess;
  }
  uint8_t* copy = OutputBuffer(session, feature.name, array->size_bytes());
  // memcpy must not be given a null pointer, even for no bytes, and an empty array may have one.
  if (!array->empty()) std::memcpy(copy, array->data(), array->size_bytes());
  SetTensor(results, feature.name, {TensorType::F32, copy, count});
  return kSuccess;
}

}  // namespace

HNXNetwork::RunResult QIMNetwork::Execute(const TensorMap& callerInputs) {
  CoreMlSession& session = *coreMl;
  if (!session.model) return {kNoModel};
  if (const ErrorCode result = MakeFeatures(session, callerInputs)) return {result};

  // Only the platform's calls are inside the try; what publishing throws goes on to the caller.
  try {
    if (!session.model->ProvideFeatures(session.inputFeatures)) return {kFeaturesRefused};
    // Predict may replace what this points into, so it is emptied first and stays empty if the
    // prediction fails.
    session.lastResult = {};
    const auto predicted = session.model->Predict();
    if (!predicted) return {kPredictionFailed};
    session.lastResult = *predicted;
  } catch (const PlatformException&) {
    return {kPredictionThrew};
  }

  for (const Feature& feature : session.lastResult) {
    // The first output that fails ends the run, though the ones before it have already been
    // published.
    if (const ErrorCode result = Publish(session, feature, outputs)) return {result};
  }
  // By now each output with a value has a new record. An earlier return skips this, so records
  // that were not replaced keep their bytes.
  session.outgrownBuffers.clear();
  return {kSuccess};
}

}  // namespace ns_qim
