#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "cpu/aligned_buffer.h"
#include "methods/portrait/human_presence.h"
#include "methods/portrait/keyframe_decision.h"
#include "methods/portrait/mask_refinement.h"
#include "methods/portrait/tiers.h"
#include "methods/qim_method.h"

namespace ns_qim {

// Background replacement: an 8-bit person mask for each frame. A base network segments a frame on
// its own; a temporal network carries on or refines the mask of the last keyframe.
class PortraitSegmentation final : public qimMethod {
 public:
  ~PortraitSegmentation() override;

  ErrorCode Init(MethodFlags methodFlags) override;
  ErrorCode Run() override;
  ErrorCode SetData(const DataItem* items, int32_t count) override;

 private:
  using Plane = std::vector<uint8_t>;

  // A frame of our own, which a network can take as an input.
  struct StoredImage {
    void Allocate(const MaskGrid& grid, PixelFormat format, int32_t bytesPerPixel, uint64_t tag);
    AlignedBuffer pixels;
    VideoFrame frame{};
  };

  ErrorCode LoadModels();
  // The networks' inputs are the bound frame and our own stored images; they are set anew with
  // each binding and stay set from run to run.
  void BindInputs();
  ErrorCode CheckBindings() const;

  ErrorCode RunStandard();
  ErrorCode RunPremium();
  ErrorCode RunSupreme();

  ErrorCode RunBaseNet(const char* maskName, TensorDesc* mask);
  ErrorCode RunTemporalNet(const char* maskName, TensorDesc* mask);
  ErrorCode RunMatting(const TensorDesc& features);
  ErrorCode ReadHumanProb();
  bool TemporalNetReady() const { return temporalNet && temporalNet->IsReady(); }
  bool NeedsKeyframe();
  void StoreMask();
  std::span<uint8_t> MaskDestination();
  void FinishMask(std::span<const uint8_t> out);
  void StoreFrame(bool measured);  // Whether NeedsKeyframe has seen this frame.

  // The host's, bound by reference.
  VideoFrame* frame = nullptr;
  TensorDesc* maskOut = nullptr;
  float* humanProbOut = nullptr;  // Written once per binding.
  uint32_t* validOut = nullptr;
  TensorDesc* hairMaskOut = nullptr;

  const PortraitTier* tier = nullptr;
  std::unique_ptr<NetWrapper> baseNet;
  std::unique_ptr<NetWrapper> temporalNet;  // Null in the BASIC tier.

  Plane maskPlane;
  Plane hairPlane;  // SUPREME only, like the next.
  Plane temporalPlane;
  StoredImage storedFrame;  // The last keyframe and its mask.
  StoredImage storedMask;
  std::optional<float> humanProb;  // Of the last base network run, once there has been one.
  float lastMaskArea = 0;          // Of the mask last delivered in the STANDARD path.

  MaskResampler resampler;
  KeyframeDecision keyframes;
  HumanPresence presence;
  MaskRefiner refiner;
};

}  // namespace ns_qim
