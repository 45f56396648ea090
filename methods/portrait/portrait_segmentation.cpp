// Set-up and bindings. What happens per frame is in run_paths.cpp.
#include "methods/portrait/portrait_segmentation.h"

#include <algorithm>
#include <new>

#include "base/frame_record.h"

namespace ns_qim {
namespace {

constexpr ErrorCode kNoModelLoaded = Code(0xFEF5FEFD);
constexpr ErrorCode kTooManyItems = Code(0xFBC9FFBA);
constexpr ErrorCode kNotBound = Code(0xDEEFFFBF);
constexpr ErrorCode kNotFourBytePixels = Code(0xDEEEFFBB);
constexpr ErrorCode kNotTheWorkingSize = Code(0xDEEDFFBA);
constexpr ErrorCode kMaskHasNoBytes = Code(0xDEECFFBF);
constexpr ErrorCode kHairMaskHasNoBytes = Code(0xDEEBFFBF);

constexpr uint64_t kStoredFrameTag = 0x4800000000;
constexpr uint64_t kStoredMaskTag = 0x5000000000;

bool HasFourBytePixels(PixelFormat format) {
  return format == PIXEL_BGRA || format == PIXEL_ARGB || format == PIXEL_ARGB_ALT ||
         format == PIXEL_ARGB_HWC;
}

bool HasNoBytes(const TensorDesc& record) { return !record.data || record.count == 0; }

}  // namespace

PortraitSegmentation::~PortraitSegmentation() { JoinLoader(); }

void PortraitSegmentation::StoredImage::Allocate(const MaskGrid& grid, PixelFormat format,
                                                 int32_t bytesPerPixel, uint64_t tag) {
  const size_t bytes = grid.Pixels() * bytesPerPixel;
  pixels = MakeAlignedBuffer(bytes, tag);
  if (!pixels) throw std::bad_alloc();
  std::fill_n(pixels.get(), bytes, 0);  // An empty stored mask makes the first frame a keyframe.

  frame.planes[0] = pixels.get();
  frame.width = frame.roiWidth = grid.Width();
  frame.height = frame.roiHeight = grid.Height();
  frame.strides[0] = int64_t{grid.Width()} * bytesPerPixel;
  frame.pixelFormat = format;
}

ErrorCode PortraitSegmentation::Init(MethodFlags methodFlags) {
  flags = methodFlags;
  tier = &ChooseTier(flags);
  const MaskGrid& grid = tier->grid;

  maskPlane.resize(grid.Pixels());
  storedFrame.Allocate(grid, PIXEL_ARGB, 4, kStoredFrameTag);
  storedMask.Allocate(grid, PIXEL_GRAY8, 1, kStoredMaskTag);
  resampler = MaskResampler(grid);
  keyframes = KeyframeDecision(grid.Pixels(), tier->areaScale);
  if (tier->path == RunPath::SUPREME) {
    hairPlane.resize(grid.Pixels());
    temporalPlane.resize(grid.Pixels());
    refiner = MaskRefiner(grid.Width(), grid.Height());
  }

  baseNet = zoo->CreateNetWrapper(flags, tier->baseModel);
  if (const auto model = tier->temporalModel) temporalNet = zoo->CreateNetWrapper(flags, *model);
  // Every input is named now, so that a later binding only points it elsewhere and allocates
  // nothing.
  BindInputs();
  return StartLoad([this] { return LoadModels(); });
}

ErrorCode PortraitSegmentation::LoadModels() {
  bool anyLoaded = false;
  for (NetWrapper* holder : {baseNet.get(), temporalNet.get()}) {
    if (holder && holder->Init() == kSuccess) anyLoaded = true;
  }
  return anyLoaded ? OnModelsLoaded() : kNoModelLoaded;
}

ErrorCode PortraitSegmentation::SetData(const DataItem* items, int32_t count) {
  const ErrorCode result = BindItems(
      items, count, {&frame, &maskOut, std::monostate(), &humanProbOut, &validOut, &hairMaskOut},
      kTooManyItems);
  BindInputs();  // Whatever the outcome, so that the inputs follow the frame that is bound.
  return result;
}

// What each path gives its temporal network besides the base network's features.
void PortraitSegmentation::BindInputs() {
  if (baseNet) baseNet->SetInputImage("input", frame);
  if (!temporalNet) return;
  temporalNet->SetInputImage("input3", &storedMask.frame);
  if (tier->path == RunPath::PREMIUM) return;
  temporalNet->SetInputImage("input1", frame);
  if (tier->path == RunPath::STANDARD) temporalNet->SetInputImage("input2", &storedFrame.frame);
}

// The records are the host's and may change between runs, so each run checks them.
ErrorCode PortraitSegmentation::CheckBindings() const {
  if (!frame || !frame->planes[0] || !maskOut) return kNotBound;
  // Writing nothing into a record that the host has emptied would pass for success.
  if (HasNoBytes(*maskOut)) return kMaskHasNoBytes;
  if (tier->path == RunPath::SUPREME && hairMaskOut && HasNoBytes(*hairMaskOut)) {
    return kHairMaskHasNoBytes;
  }
  if (!HasFourBytePixels(frame->pixelFormat)) return kNotFourBytePixels;
  if (const ErrorCode result = CheckFrameRecord(*frame, {.pixelBytes = 4})) return result;

  const VideoFrame& working = storedFrame.frame;
  const bool fits = frame->width == working.width && frame->height == working.height &&
                    frame->roiX == 0 && frame->roiY == 0 && frame->roiWidth == working.width &&
                    frame->roiHeight == working.height && frame->strides[0] >= working.strides[0];
  return fits ? kSuccess : kNotTheWorkingSize;
}

}  // namespace ns_qim
