// Frame records that cannot be right, against every method that reads a frame, on each backend of
// this architecture. Each frame ends at an unreadable page, so that a read past it ends the test.
#include <deque>
#include <string>
#include <vector>

#include "tests/api/small_method.h"
#include "tests/methods/portrait/portrait_models.h"
#include "tests/support/codes.h"
#include "tests/support/guarded_planes.h"

#if defined(__x86_64__)
#include "graph/descriptors/hand_detection_net_descriptor.h"
#include "graph/descriptors/hand_landmark_net_descriptor.h"
#include "graph/descriptors/landmark_net_descriptor.h"
#include "tests/support/seeded_weights.h"
#endif

namespace ns_qim::test {
namespace {

constexpr uint32_t kOriginNegative = 0xFEC4FFBA;
constexpr uint32_t kPastTheWidth = 0xFEC0FFBA;
constexpr uint32_t kPastTheHeight = 0xFEBEFFBA;
constexpr uint32_t kStrideTooShort = 0xFEBCFFBA;
constexpr uint32_t kNotTheWorkingSize = 0xDEEDFFBA;
constexpr uint32_t kNotTheInputsSize = 0xFEB8FFBA;

// Each is a frame of the region's size and the extra columns and rows, whose buffer ends with its
// last row, and then a change to its record. The region lies at the origin, in rows without a gap.
struct Record {
  const char* name;
  int32_t extraColumns, extraRows;
  void (*spoil)(VideoFrame& frame, int32_t pixelBytes);
  uint32_t ignoringTheOrigin;  // What the COREML backend, which reads from each plane's first byte,
  uint32_t applyingIt;         // and what any other reader answers.
};

const Record kRecords[] = {
    {"the region ends at the frame's last pixel", 2, 1,
     [](VideoFrame& f, int32_t b) { f.roiX = 2 * b, f.roiY = 1; }, 0, 0},
    {"a width and height of 0 make the frame its region", 0, 0,
     [](VideoFrame& f, int32_t) { f.width = f.height = 0; }, 0, 0},
    {"the region one row below the frame's end", 2, 1,
     [](VideoFrame& f, int32_t b) { f.roiX = 2 * b, f.roiY = 2; }, 0, kPastTheHeight},
    {"the region one pixel further right", 2, 1,
     [](VideoFrame& f, int32_t b) { f.roiX = 3 * b, f.roiY = 1; }, 0, kPastTheWidth},
    {"the region above the frame", 2, 1, [](VideoFrame& f, int32_t) { f.roiY = -1; }, 0,
     kOriginNegative},
    {"the region left of the frame", 2, 1, [](VideoFrame& f, int32_t b) { f.roiX = -b; }, 0,
     kOriginNegative},
    {"a stride shorter than a row, as one in pixels is", 2, 1,
     [](VideoFrame& f, int32_t b) { f.strides[0] = int64_t{f.roiWidth} * b - 1; }, kStrideTooShort,
     kStrideTooShort},
    {"a frame of another shape than its buffer", 2, 1,
     [](VideoFrame& f, int32_t) { f.width *= 2, f.height /= 2; }, kPastTheHeight, kPastTheHeight},
    {"a region taller than the frame", 2, -1, [](VideoFrame&, int32_t) {}, kPastTheHeight,
     kPastTheHeight},
    // As many pixels as the input takes, inside the buffer, but in rows twice as long.
    {"a region of the input's pixels in another shape", 0, 0,
     [](VideoFrame& f, int32_t) {
       f.width *= 2, f.height /= 2, f.strides[0] *= 2;
       f.roiWidth = f.width, f.roiHeight = f.height;
     },
     0xFF05FF00, kNotTheInputsSize},
};

enum class Binding {
  kFloats,       // The frame, then the first output.
  kMask,         // The frame, then a mask of bytes.
  kOutputFrame,  // The frame, then a frame three times as large for the result.
  kRecords,      // A record of the frame, then one for each output: all positions.
};

struct Reader {
  const char* name;
  MethodId id;
  int32_t width, height;  // Of the region, which the model takes as it is.
  Binding binding;
  uint32_t outputs = 1;  // The first output's count; the count of outputs for kRecords.
  MethodFlags quality = 0;
  int loads = 1;
};

bool IsPortrait(const Reader& reader) { return reader.id == QIM_METHOD_BackgroundReplacement; }

// Installs the models of every reader of frames on the backend.
std::vector<Reader> InstallReaders(const Sandbox& sandbox, MethodFlags backend) {
  const Reader portrait{"background replacement",
                        QIM_METHOD_BackgroundReplacement,
                        256,
                        144,
                        Binding::kMask,
                        256 * 144,
                        QualityFlag::STANDARD,
                        2};
  std::vector<Reader> readers;
  if (backend == BackendFlag::COREML) {
    InstallPortraitModel(sandbox, "bgr_mac", "bgr_mac");
    InstallPortraitModel(sandbox, "afn_mac", "afn_mac");
    for (const char* model : {"flm", "gesture_cls", "hd", "hlm"}) {
      sandbox.InstallCompiledModel(model, "", Fixture(model));
    }
    // The first output of a numbered model has two elements.
    readers = {portrait,
               {"face landmarks", QIM_METHOD_FaceLandmark, 2, 2, Binding::kFloats, 2},
               {"gestures", QIM_METHOD_GestureClassification, 2, 2, Binding::kFloats, 2},
               {"hand detection", QIM_METHOD_HandDetection, 2, 2, Binding::kFloats, 2},
               {"hand landmarks", QIM_METHOD_HandLandmark, 2, 2, Binding::kFloats, 2}};
#if defined(__aarch64__)
    for (const char* model : {"sr_180p", "sr_270p", "sr_360p"}) {
      sandbox.InstallCompiledModel(model, "", Fixture(model));
    }
    sandbox.InstallCompiledModel("tarnosh", "142.20251120", Fixture("tarnosh"));
    sandbox.InstallCompiledModel("tarnosp", "141.20251120", Fixture("tarnosp"));
    sandbox.InstallCompiledModel("tarnoex", "140.20251120", Fixture("tarnoex"));
    readers.insert(
        readers.end(),
        {{"super resolution", QIM_METHOD_SuperResolution, 320, 180, Binding::kOutputFrame, 1, 0, 3},
         {"shoulders", QIM_METHOD_3DGSAvatar_SmirkShoulderEncoder, 2, 2, Binding::kRecords, 1},
         {"shape and pose", QIM_METHOD_3DGSAvatar_SmirkShapePoseEncoder, 2, 2, Binding::kRecords,
          3},
         {"expressions", QIM_METHOD_3DGSAvatar_SmirkExpressionEncoder, 2, 2, Binding::kRecords,
          4}});
#endif
    return readers;
  }
#if defined(__x86_64__)
  InstallSmallModels(sandbox, backend);  // Background replacement and gestures.
  const auto builtIn = [&](const NetDescriptor& graph, const char* file) {
    sandbox.InstallResource(file, BytesOf(SeededWeights(graph)));
    return static_cast<uint32_t>(ElementCount(graph.outputs.at(0)->outShape));
  };
  const HandDetectionNetDescriptor hands;
  readers = {portrait,
             {"gestures", QIM_METHOD_GestureClassification, 2, 2, Binding::kFloats, 2},
             {"face landmarks", QIM_METHOD_FaceLandmark, 112, 112, Binding::kFloats,
              builtIn(LandmarkNetDescriptor(), "landmark_weights.bin")},
             {"hand landmarks", QIM_METHOD_HandLandmark, 112, 112, Binding::kFloats,
              builtIn(HandLandmarkNetDescriptor(), "hand_landmark_weights.bin")},
             {"hand detection", QIM_METHOD_HandDetection, 320, 192, Binding::kFloats,
              builtIn(hands, "hand_detection_weights.bin")}};
#endif
  return readers;
}

// The record's frame for the reader, and the method's other positions.
struct Bound {
  Bound(const Reader& reader, const Record& record) {
    const int32_t pixelBytes = reader.binding == Binding::kOutputFrame ? 1 : 4;
    frame.width = reader.width + record.extraColumns;
    frame.height = reader.height + record.extraRows;
    const int32_t stride = frame.width * pixelBytes;
    frame.planes[0] = planes.AddWithStride(stride, frame.height, stride);
    frame.roiWidth = reader.width;
    frame.roiHeight = reader.height;
    frame.strides[0] = stride;
    frame.pixelFormat = pixelBytes == 1 ? PIXEL_GRAY8 : PIXEL_BGRA;
    record.spoil(frame, pixelBytes);

    switch (reader.binding) {
      case Binding::kFloats:
        pointers = {&frame, &floats.emplace(reader.outputs, kUntouched).desc};
        break;
      case Binding::kMask:
        pointers = {&frame, &mask.emplace(reader.outputs, kUntouched).desc};
        break;
      case Binding::kOutputFrame:
        result.emplace(3 * reader.width, 3 * reader.height, PIXEL_GRAY8);
        pointers = {&frame, &result->frame};
        break;
      case Binding::kRecords:
        pointers = {&frameRecord};
        for (uint32_t k = 0; k < reader.outputs; ++k) pointers.push_back(&records.emplace_back());
        break;
    }
  }

  // Whether the host's outputs are as they were before the run.
  bool Untouched() const {
    if (floats) return floats->All(kUntouched);
    if (mask) return mask->All(kUntouched);
    if (result) return std::ranges::count(result->bytes, 0) == std::ssize(result->bytes);
    return std::ranges::all_of(records, [](const TensorDesc& r) { return !r.data; });
  }

  static constexpr uint8_t kUntouched = 7;

  GuardedPlanes planes{{.flushWithEnd = true}, 1};
  VideoFrame frame{};
  TensorDesc frameRecord{TensorType::IMAGE, &frame, 1};
  std::optional<Buffer<float>> floats;
  std::optional<Buffer<uint8_t>> mask;
  std::optional<Image> result;
  std::deque<TensorDesc> records;
  std::vector<void*> pointers;
};

struct FrameRecords : testing::TestWithParam<MethodFlags> {
  Sandbox sandbox;
  Host host;
};
INSTANTIATE_TEST_SUITE_P(, FrameRecords, testing::ValuesIn(Backends()), BackendName);

// Background replacement applies the origin on either backend, and takes no frame but one of its
// working size.
TEST_P(FrameRecords, AreCheckedBeforeAnyPixelIsRead) {
  for (const Reader& reader : InstallReaders(sandbox, GetParam())) {
    SCOPED_TRACE(reader.name);
    ASSERT_CODE(host.CreateAndWait(reader.id, GetParam() | reader.quality, reader.loads), 0);
    for (const Record& record : kRecords) {
      uint32_t expected = GetParam() == BackendFlag::COREML && !IsPortrait(reader)
                              ? record.ignoringTheOrigin
                              : record.applyingIt;
      // Its own check of the working size comes first.
      if (IsPortrait(reader) && (expected == 0 || expected == kNotTheInputsSize)) {
        expected = kNotTheWorkingSize;
      }

      Bound bound(reader, record);
      ASSERT_CODE(host.Bind(reader.id, bound.pointers), 0) << record.name;
      ErrorCode result;
      while ((result = host->RunMethod(reader.id)) == kStillLoading) {
      }
      EXPECT_CODE(result, expected) << record.name;
      if (expected != 0) {
        EXPECT_TRUE(bound.Untouched()) << record.name;
      }
    }
    host->DestroyMethod(reader.id);
  }
}

}  // namespace
}  // namespace ns_qim::test
