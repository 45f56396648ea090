// One frame of background replacement, by tier. The host's outputs are written last, so a run that
// fails leaves them alone.
#include <algorithm>
#include <span>

#include "methods/portrait/portrait_segmentation.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kNoStandardBase = Code(0xFD8EFFBF);
constexpr ErrorCode kNoPremiumBase = Code(0xFD4FFFBF);
constexpr ErrorCode kNoSupremeBase = Code(0xFCE8FFBF);

bool HoldsValues(const TensorDesc& output, size_t count) {
  return output.data && output.count >= count &&
         (output.type == TensorType::U8 || HoldsFloats(output.type));
}

ErrorCode GetValues(const NetWrapper& holder, const char* name, size_t count, TensorDesc* out) {
  if (const ErrorCode result = holder.GetOutputTensor(name, out)) return result;
  return HoldsValues(*out, count) ? kSuccess : kUnusableOutput;
}

void Deliver(const std::vector<uint8_t>& plane, const TensorDesc* out) {
  if (out) BoundedCopy(out->data, plane.data(), std::min<size_t>(out->count, plane.size()));
}

}  // namespace

ErrorCode PortraitSegmentation::Run() {
  if (const ErrorCode result = CheckBindings()) return result;
  if (tier->path == RunPath::STANDARD) return RunStandard();
  return tier->path == RunPath::PREMIUM ? RunPremium() : RunSupreme();
}

// The base network runs on keyframes only; in between, the temporal network carries its mask on.
ErrorCode PortraitSegmentation::RunStandard() {
  TensorDesc mask{};
  const bool mayCarryOn = TemporalNetReady() && !presence.LowConfidence();
  if (mayCarryOn && !keyframes.NeedsKeyframe(*frame, storedMask.pixels.get(), lastMaskArea)) {
    if (const ErrorCode result = RunTemporalNet("output", &mask)) return result;
    const std::span<uint8_t> out = MaskDestination();
    resampler.ResampleMask(mask, out);
    FinishMask(out);
    return kSuccess;
  }

  if (!baseNet) return kNoStandardBase;
  if (const ErrorCode result = RunBaseNet("output", &mask)) return result;
  if (tier->flag != QualityFlag::BASIC) {
    if (const ErrorCode result = ReadHumanProb()) return result;
  }
  // Before the host's mask is written, which might share the frame's memory.
  StoreFrame(/*measured=*/mayCarryOn);
  const std::span<uint8_t> out = MaskDestination();
  if (presence.NoHuman()) {
    std::ranges::fill(out, 0);
  } else {
    resampler.ResampleMask(mask, out);
  }
  std::ranges::copy(out, storedMask.pixels.get());
  FinishMask(out);
  if (humanProbOut && humanProb) {
    *humanProbOut = *humanProb;
    humanProbOut = nullptr;
  }
  return kSuccess;
}

// The host's buffer when it holds the whole mask, so that the mask is written once; otherwise a
// plane of our own, of which the host gets what fits.
std::span<uint8_t> PortraitSegmentation::MaskDestination() {
  if (maskOut->count < maskPlane.size()) return maskPlane;
  return {static_cast<uint8_t*>(maskOut->data), maskPlane.size()};
}

// The next frame's keyframe decision weighs this mask's area, taken now, since the host may change
// its buffer in between.
void PortraitSegmentation::FinishMask(std::span<const uint8_t> out) {
  if (out.data() == maskPlane.data()) Deliver(maskPlane, maskOut);
  if (temporalNet) lastMaskArea = keyframes.MaskArea(out.data());
}

// The base network runs on every frame, and the temporal network refines its mask.
ErrorCode PortraitSegmentation::RunPremium() {
  if (!baseNet) return kNoPremiumBase;
  TensorDesc mask{};
  TensorDesc features{};
  if (const ErrorCode result = RunBaseNet("output", &mask)) return result;
  if (const ErrorCode result = baseNet->GetOutputTensor("features", &features)) return result;
  if (const ErrorCode result = ReadHumanProb()) return result;

  if (presence.NoHuman()) {
    std::ranges::fill(maskPlane, 0);
  } else {
    resampler.ResampleMask(mask, maskPlane);
    const bool keyframe = NeedsKeyframe();
    if (keyframe) StoreMask();
    if (TemporalNetReady()) {
      temporalNet->SetInputTensor("features", features);
      if (const ErrorCode result = RunTemporalNet("output", &mask)) return result;
      resampler.ResampleMask(mask, maskPlane);
    }
    if (keyframe) {
      StoreMask();  // The refined mask is the better reference.
      StoreFrame(/*measured=*/true);
    }
  }
  Deliver(maskPlane, maskOut);
  return kSuccess;
}

// As the last, with a hair mask; the temporal network's matte takes the base mask's place.
ErrorCode PortraitSegmentation::RunSupreme() {
  if (!baseNet) return kNoSupremeBase;
  TensorDesc mask{};
  TensorDesc features{};
  TensorDesc hair{};
  if (const ErrorCode result = RunBaseNet("mask", &mask)) return result;
  if (const ErrorCode result = baseNet->GetOutputTensor("features", &features)) return result;
  if (const ErrorCode result = GetValues(*baseNet, "hair_mask", tier->grid.Elements(), &hair)) {
    return result;
  }
  if (const ErrorCode result = ReadHumanProb()) return result;

  if (presence.NoHuman()) {
    std::ranges::fill(maskPlane, 0);
    std::ranges::fill(hairPlane, 0);
  } else {
    resampler.ResampleMask(mask, maskPlane);
    resampler.ResampleMask(hair, hairPlane);
    refiner.ExtractHairMask(hairPlane);
    const bool keyframe = NeedsKeyframe();
    if (keyframe) StoreMask();
    if (TemporalNetReady()) {
      if (const ErrorCode result = RunMatting(features)) return result;
    }
    if (keyframe) StoreFrame(/*measured=*/true);
  }
  Deliver(maskPlane, maskOut);
  Deliver(hairPlane, hairMaskOut);
  if (validOut) *validOut = 1;
  return kSuccess;
}

ErrorCode PortraitSegmentation::RunMatting(const TensorDesc& features) {
  TensorDesc mask{};
  TensorDesc matte{};
  temporalNet->SetInputTensor("features", features);
  if (const ErrorCode result = RunTemporalNet("mask", &mask)) return result;
  if (const ErrorCode result = GetValues(*temporalNet, "matte", maskPlane.size(), &matte)) {
    return result;
  }
  MatteToMask(matte, maskPlane);
  resampler.ResampleMask(mask, temporalPlane);
  refiner.RefineMask(maskPlane, temporalPlane);
  return kSuccess;
}

ErrorCode PortraitSegmentation::RunBaseNet(const char* maskName, TensorDesc* mask) {
  if (const ErrorCode result = baseNet->Run()) return result;
  return GetValues(*baseNet, maskName, tier->grid.Elements(), mask);
}

ErrorCode PortraitSegmentation::RunTemporalNet(const char* maskName, TensorDesc* mask) {
  if (const ErrorCode result = temporalNet->Run()) return result;
  return GetValues(*temporalNet, maskName, tier->grid.Elements(), mask);
}

// The first value, read where the network left it. A missing output has the code that reading it
// as floats would give.
ErrorCode PortraitSegmentation::ReadHumanProb() {
  TensorDesc output{};
  const ErrorCode result = GetValues(*baseNet, "human_prob", 1, &output);
  if (result == kUnusableOutput) return kUnusableOutput;
  if (result) return kFloatsNotFound;
  humanProb = output.type == TensorType::U8
                  ? static_cast<float>(*static_cast<const uint8_t*>(output.data)) / 255.0f
                  : *static_cast<const float*>(output.data);
  presence.UpdateHumanPresence(*humanProb);
  return kSuccess;
}

bool PortraitSegmentation::NeedsKeyframe() {
  return keyframes.NeedsKeyframe(*frame, storedMask.pixels.get(), maskPlane.data());
}

void PortraitSegmentation::StoreMask() { std::ranges::copy(maskPlane, storedMask.pixels.get()); }

void PortraitSegmentation::StoreFrame(bool measured) {
  VideoFrame& stored = storedFrame.frame;
  for (int32_t y = 0; y < stored.height; ++y) {
    std::copy_n(frame->planes[0] + y * frame->strides[0], stored.strides[0],
                stored.planes[0] + y * stored.strides[0]);
  }
  stored.pixelFormat = frame->pixelFormat;
  if (measured) {
    keyframes.StoreMeasuredLuma();
  } else {
    keyframes.StoreLuma(*frame);
  }
}

}  // namespace ns_qim
