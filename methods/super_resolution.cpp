/*
 * Upscales the bound input region with one of three networks and copies the result into the output
 * region. Init makes and loads all the networks. Run picks one by the pixel counts of both
 * regions, runs it on the input frame and leaves the copying to WriteRegion. The table of sizes
 * and the array of networks share their index, so their order and length must agree.
 */
#include "methods/super_resolution.h"

#include <algorithm>
#include <vector>

#include "base/frame_record.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kTooManyItems = Code(0xFF36FFBA);
constexpr ErrorCode kNotBound = Code(0xFF81FFBF);
constexpr ErrorCode kNoNetworkForSizes = Code(0xFF6DFFBF);
constexpr ErrorCode kOutputNotTheRegionsBytes = Code(0xFF55FFBF);

// Three times the width by three times the height: 320 x 180 is 57600 pixels, and its output needs
// 518400, as in 960 x 540.
constexpr int64_t kOutputPixelsPerInputPixel = 9;

using WarmUpOutput = std::array<float, 10>;

struct Size {
  ModelId model;
  int64_t inputPixels;
  ErrorCode noHolder;
  WarmUpOutput preset;
};

constexpr Size kSizes[] = {
    {SUPER_RESOLUTION_180P_MODEL,
     320 * 180,
     Code(0xFFD0FFBF),
     {261.87726f, 269.99078f, 264.80646f, 260.4137f, 258.2057f, 256.04773f, 256.91104f, 258.07553f,
      257.44955f, 257.43542f}},
    {SUPER_RESOLUTION_270P_MODEL,
     480 * 270,
     Code(0xFFCEFFBF),
     {272.71277f, 292.00174f, 291.9402f, 289.40497f, 274.51794f, 276.02063f, 278.26407f, 286.2338f,
      280.432f, 289.06946f}},
    {SUPER_RESOLUTION_360P_MODEL,
     640 * 360,
     Code(0xFFCCFFBF),
     {282.59436f, 299.93002f, 292.3445f, 272.25632f, 267.4355f, 274.0835f, 280.08273f, 287.67645f,
      281.79855f, 276.7739f}},
};

// Widened before multiplying, so large sides do not overflow 32 bits. An empty or negative region
// counts as 0, which matches no entry of kSizes, and Run then returns kNoNetworkForSizes.
int64_t RegionPixels(const VideoFrame& frame) {
  return frame.roiWidth > 0 && frame.roiHeight > 0 ? int64_t{frame.roiWidth} * frame.roiHeight : 0;
}

// Only a secondary network is warmed up, and no backend provides one yet.
void WarmUpNetwork(NetWrapper& holder, size_t count, WarmUpOutput preset) {
  std::vector<float> ramp(count);
  // Falls from 255 to 0 and starts over: element 255 is 0 and element 256 is 255 again.
  for (size_t i = 0; i < count; ++i) ramp[i] = static_cast<float>(255 - i % 256);
  // The preset is this call's own copy, so a backend can write to it without touching the constant
  // table.
  holder.RunSecondaryWithTensors(
      {{"input1", {TensorType::F32, ramp.data(), static_cast<uint32_t>(count)}}},
      {{"output", {TensorType::F32, preset.data(), static_cast<uint32_t>(preset.size())}}});
}

}  // namespace

ErrorCode SuperResolution::Init(MethodFlags methodFlags) {
  flags = methodFlags;
  for (size_t i = 0; i < networks.size(); ++i) {
    // A null holder is let through here and reported by WarmUp with the code of its size.
    networks[i] = zoo->CreateNetWrapper(flags, kSizes[i].model);
  }
  return WarmUp();
}

ErrorCode SuperResolution::WarmUp() {
  // All holders are checked before the first is loaded, so a missing one fails Init before any
  // load is spent.
  for (size_t i = 0; i < networks.size(); ++i) {
    if (!networks[i]) return kSizes[i].noHolder;
  }
  for (size_t i = 0; i < networks.size(); ++i) {
    if (const ErrorCode result = networks[i]->Init()) return result;
    WarmUpNetwork(*networks[i], kSizes[i].inputPixels, kSizes[i].preset);
  }
  return kSuccess;
}

ErrorCode SuperResolution::Run() {
  if (!inputFrame || !outputFrame) return kNotBound;
  // Regions are matched by pixel count, not by width and height separately.
  const Size* size = std::ranges::find(kSizes, RegionPixels(*inputFrame), &Size::inputPixels);
  if (size == std::end(kSizes) ||
      RegionPixels(*outputFrame) != size->inputPixels * kOutputPixelsPerInputPixel) {
    return kNoNetworkForSizes;
  }
  NetWrapper* holder = networks[size - kSizes].get();
  if (!holder) return size->noHolder;

  holder->SetInputImage("input1", inputFrame);
  if (const ErrorCode result = holder->Run()) return result;
  TensorDesc output{};
  if (const ErrorCode result = holder->GetOutputTensor("output", &output)) return result;
  return WriteRegion(output);
}

// The network's backend has checked the input frame. This one is written as the region says, in
// rows as far apart as the low half of its stride.
ErrorCode SuperResolution::WriteRegion(const TensorDesc& output) const {
  const VideoFrame& frame = *outputFrame;
  const FrameLayout written{.pixelBytes = 1, .shortStrides = true};
  if (const ErrorCode result = CheckFrameRecord(frame, written)) return result;
  // Elements of any other type would go into the frame as so many bytes each.
  if (!output.data || output.type != TensorType::U8 || output.count < RegionPixels(frame)) {
    return kOutputNotTheRegionsBytes;
  }

  const auto stride = static_cast<int32_t>(frame.strides[0]);
  const auto* rows = static_cast<const uint8_t*>(output.data);
  for (int64_t y = 0; y < frame.roiHeight; ++y) {
    // The source rows are packed, while the frame's are a stride apart. With roiX 4, roiY 2, a
    // stride of 1000 and a width of 960, row 1 is read from offset 960 and written at offset 3004.
    BoundedCopy(frame.planes[0] + frame.roiX + (frame.roiY + y) * stride, rows + y * frame.roiWidth,
                frame.roiWidth);
  }
  return kSuccess;
}

ErrorCode SuperResolution::SetData(const DataItem* items, int32_t count) {
  // With one item only the input is bound, and Run returns kNotBound until an output has been
  // bound too.
  return BindItems(items, count, {&inputFrame, &outputFrame}, kTooManyItems);
}

}  // namespace ns_qim
