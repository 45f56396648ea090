// One frame of background replacement, by tier. The host's outputs are written last, so a run that
// fails leaves them alone.
#include <algorithm>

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
  if (mayCarryOn && !NeedsKeyframe()) {
    temporalNet->SetInputImage("input1", frame);
    temporalNet->SetInputImage("input2", &storedFrame.frame);
    if (const ErrorCode result = RunTemporalNet("output", &mask)) return result;
    resampler.ResampleMask(mask, maskPlane);
    Deliver(maskPlane, maskOut);
    return kSuccess;
  }

  if (!baseNet) return kNoStandardBase;
  if (const ErrorCode result = RunBaseNet("output", &mask)) return result;
  if (tier->flag != QualityFlag::BASIC) {
    if (const ErrorCode result = ReadHumanProb()) return result;
  }
  if (presence.NoHuman()) {
    std::ranges::fill(maskPlane, 0);
  } else {
    resampler.ResampleMask(mask, maskPlane);
  }
  StoreFrame(/*measured=*/mayCarryOn);
  StoreMask();

  Deliver(maskPlane, maskOut);
  if (humanProbOut && !humanProb.empty()) {
    *humanProbOut = humanProb[0];
    humanProbOut = nullptr;
  }
  return kSuccess;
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
  temporalNet->SetInputImage("input1", frame);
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
  baseNet->SetInputImage("input", frame);
  if (const ErrorCode result = baseNet->Run()) return result;
  return GetValues(*baseNet, maskName, tier->grid.Elements(), mask);
}

ErrorCode PortraitSegmentation::RunTemporalNet(const char* maskName, TensorDesc* mask) {
  temporalNet->SetInputImage("input3", &storedMask.frame);
  if (const ErrorCode result = temporalNet->Run()) return result;
  return GetValues(*temporalNet, maskName, tier->grid.Elements(), mask);
}

ErrorCode PortraitSegmentation::ReadHumanProb() {
  // A missing output is left for GetOutputFloats to report, under its own code.
  TensorDesc output{};
  if (GetValues(*baseNet, "human_prob", 1, &output) == kUnusableOutput) return kUnusableOutput;
  if (const ErrorCode result = baseNet->GetOutputFloats("human_prob", humanProb)) return result;
  presence.UpdateHumanPresence(humanProb[0]);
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
