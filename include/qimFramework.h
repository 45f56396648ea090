// libqimFramework: per-frame inference for live video. This is the whole public interface; it needs
// C++11 and no other header of the library.
//
// Order of calls
//   CreateQimInterface, then per method CreateMethod, SetMethodIO, RunMethod once a frame and
//   DestroyMethod, and at last DestroyQimInterface. No call throws.
//
// Who owns what
//   Every frame, record and buffer that the host binds stays the host's. The library never frees
//   one, and touches them only inside SetMethodIO and RunMethod. Keep each alive for as long as
//   runs use its binding; only the DataItem array itself may go once SetMethodIO has returned. The
//   one exception: the face-feature and avatar methods answer by pointing the host's output records
//   at memory of their own, which the host may read until that method's next run or its destruction
//   and must not free.
//
// Which calls may overlap
//   Calls for different method ids may run on different threads at the same time, and several
//   threads may create the same id. Calls for one id must otherwise not overlap, and nothing may
//   overlap DestroyAllMethods or DestroyQimInterface. Binding and running are allowed while a model
//   is still loading; destroying waits for the load to end.
//
// Exit and fork
//   Once the process has begun to exit, CreateQimInterface and every call of the interface object
//   answer kProcessExiting and do nothing, and DestroyQimInterface leaves its object to the end of
//   the process. Calls already under way on other threads, runs and MKLDNN loads, are waited for,
//   ten seconds at most, before the exit goes on. That holds from the start of an exit on the main
//   thread, a return from main included. An exit on another thread is seen only after the exit
//   handlers registered since the library was loaded, which may destroy what an MKLDNN method
//   uses: such a host destroys those methods first. A main thread that ends with pthread_exit
//   changes nothing for the other threads.
//   In the child of a fork the same calls answer kForkedProcess instead, so the child may call the
//   library and may exit at once.
#ifndef QIM_FRAMEWORK_H_
#define QIM_FRAMEWORK_H_

#include <cstddef>
#include <cstdint>

namespace ns_qim {

// ---- Results ------------------------------------------------------------------------------------

// 0 is success. A failure is ~((site << 16) | kind), where the site names the check that failed.
using ErrorCode = std::int32_t;

constexpr ErrorCode kSuccess = 0;
// 0xFFFFFFF3: the model has not finished loading. Run again with a later frame.
constexpr ErrorCode kStillLoading = -13;
// 0xFE40FFF6: the process has begun to exit. This and the next: see "Exit and fork" above.
constexpr ErrorCode kProcessExiting = static_cast<ErrorCode>(0xFE40FFF6);
// 0xFE3FFFF6: the call was made in the child of a fork.
constexpr ErrorCode kForkedProcess = static_cast<ErrorCode>(0xFE3FFFF6);

enum class ErrorKind : std::uint16_t {
  UNSUPPORTED = 0x00,
  BAD_STATE = 0x09,  // Also a caught exception, such as running out of memory.
  NOT_READY = 0x0C,
  OBJECT_MISSING = 0x21,
  NOT_FOUND = 0x3F,
  NULL_OR_EMPTY = 0x40,
  COUNT_MISMATCH = 0x42,
  BAD_DESCRIPTION = 0x43,
  TYPE_MISMATCH = 0x44,
  INVALID_ARGUMENT = 0x45,
  OPERATION_FAILED = 0xFF,
  FILE_MISSING = 0x102,
  FILE_IO = 0x103,
  SHORT_WRITE = 0x104,
};

// Meaningful for failures only.
constexpr ErrorKind KindOf(ErrorCode code) { return static_cast<ErrorKind>(~code & 0xFFFF); }

// ---- Methods and flags --------------------------------------------------------------------------

// Ids without a remark are reserved: CreateMethod refuses them.
enum MethodId : std::int32_t {
  QIM_METHOD_Invalid = 0,
  QIM_METHOD_BackgroundReplacement = 1,  // x86-64 and arm64
  QIM_METHOD_FaceLandmark = 2,           // x86-64 and arm64
  QIM_METHOD_FaceAttribute = 3,
  QIM_METHOD_HairSegmentation = 4,
  QIM_METHOD_LipSync = 5,                // x86-64 and arm64
  QIM_METHOD_HandDetection = 6,          // x86-64 and arm64
  QIM_METHOD_HandLandmark = 7,           // x86-64 and arm64
  QIM_METHOD_GestureClassification = 8,  // x86-64 and arm64
  QIM_METHOD_HandRecognition = 9,
  QIM_METHOD_SuperResolution = 10,  // arm64
  QIM_METHOD_Gamry = 11,
  QIM_METHOD_GamryHead = 12,
  QIM_METHOD_GamryFace = 13,
  QIM_METHOD_ReidEncoder = 14,
  QIM_METHOD_FaceReconstruct = 15,
  QIM_METHOD_FaceRecognitionFeature = 16,  // arm64
  QIM_METHOD_FaceRecognitionLandmark = 17,
  QIM_METHOD_PoseLandmark = 18,
  QIM_METHOD_SitterLandmark = 19,
  QIM_METHOD_EDNetDenoise = 20,
  QIM_METHOD_3DGSAvatar_SmirkShoulderEncoder = 21,    // arm64
  QIM_METHOD_3DGSAvatar_SmirkShapePoseEncoder = 22,   // arm64
  QIM_METHOD_3DGSAvatar_SmirkExpressionEncoder = 23,  // arm64
  QIM_METHOD_3DGSAvatar_FLAMELBS = 24,                // arm64
  QIM_METHOD_3DGSAvatar_SR = 25,                      // arm64
};

// A BackendFlag, and for background replacement a QualityFlag, joined with |.
using MethodFlags = std::uint32_t;

namespace BackendFlag {
constexpr MethodFlags COREML = 0x2;  // Compiled models; x86-64 and arm64.
constexpr MethodFlags MKLDNN = 0x4;  // The library's own CPU engine; x86-64.
// Reserved: no backend stands behind these.
constexpr MethodFlags OV_MKLDNN = 0x8;
constexpr MethodFlags TFLITE = 0x10;
constexpr MethodFlags TFJS = 0x20;
constexpr MethodFlags DIRECTML_CPU = 0x40;
constexpr MethodFlags CLDNN = 0x100;
constexpr MethodFlags DIRECTML = 0x200;
constexpr MethodFlags OV_CLDNN = 0x400;
constexpr MethodFlags OV_NPU = 0x800;
constexpr MethodFlags QNN = 0x1000;
constexpr MethodFlags VART = 0x2000;
constexpr MethodFlags OV_LATEST = 0x4000;
constexpr MethodFlags ONNX_DIRECTML = 0x8000;
constexpr MethodFlags TENSOR_RT = 0x1000000;
}  // namespace BackendFlag

namespace QualityFlag {
constexpr MethodFlags BASIC = 0x10000;     // 256 x 144
constexpr MethodFlags STANDARD = 0x20000;  // 256 x 144; the default
constexpr MethodFlags PREMIUM = 0x40000;   // 256 x 144
constexpr MethodFlags ULTIMATE = 0x80000;  // 512 x 288
constexpr MethodFlags SUPREME = 0x100000;  // 512 x 288, with a hair mask
}  // namespace QualityFlag

// ---- Records ------------------------------------------------------------------------------------

enum class TensorType : std::uint32_t {
  UNSET = 0,  // Taken as elements of four bytes.
  IMAGE = 1,  // The data is one VideoFrame and the count is 1.
  F32 = 2,
  F16 = 3,
  U8 = 4,
  PIXEL_BUFFER =
      5,  // The data is an opaque image that one method hands to another; the count is 8.
};

// A view of elements; it never owns them.
struct TensorDesc {
  TensorType type;
  void* data;
  std::uint32_t count;
};

enum PixelFormat : std::int32_t {
  PIXEL_BGRA = 5,          // Four bytes, colour in bytes 0 to 2.
  PIXEL_ARGB = 6,          // Four bytes, colour in bytes 1 to 3.
  PIXEL_ARGB_ALT = 11,     // As PIXEL_ARGB.
  PIXEL_PLANAR3 = 13,      // One 8-bit plane per colour; COREML only.
  PIXEL_ARGB_HWC = 0xC00,  // As PIXEL_ARGB, fed to the network interleaved; MKLDNN only.
  PIXEL_GRAY8 = 0xD00,
};

// The library neither reads nor writes the reserved bytes. Each run checks the record before it
// reads a pixel: the planes that the format needs are there, the origin is not negative, the region
// lies within width x height and a row of it fits in each stride. A run that finds otherwise
// answers a code and reads and writes nothing.
struct VideoFrame {
  std::uint8_t* planes[3];  // Planes 1 and 2 are read for PIXEL_PLANAR3 only.
  std::uint8_t reserved0[24];
  std::int32_t width;   // 0 for a frame as wide as its region,
  std::int32_t height;  // and 0 for one as high.
  // The region to process. The COREML backend ignores roiX and roiY of an input.
  std::int32_t roiX;  // In bytes, not pixels.
  std::int32_t roiY;
  std::int32_t roiWidth;
  std::int32_t roiHeight;
  std::int64_t strides[3];  // In bytes; each must fit in 32 bits.
  std::uint8_t reserved1[12];
  PixelFormat pixelFormat;
};

// One binding. Its position in the array says what ptr points to: a VideoFrame, a TensorDesc or a
// single output value.
struct DataItem {
  std::uint64_t id;  // The host's own tag; never read.
  void* ptr;
};

static_assert(sizeof(TensorDesc) == 24 && alignof(TensorDesc) == 8 &&
                  offsetof(TensorDesc, data) == 8 && offsetof(TensorDesc, count) == 16,
              "the layout of TensorDesc is part of the binary interface");
static_assert(sizeof(VideoFrame) == 112 && alignof(VideoFrame) == 8 &&
                  offsetof(VideoFrame, width) == 48 && offsetof(VideoFrame, height) == 52 &&
                  offsetof(VideoFrame, roiX) == 56 && offsetof(VideoFrame, roiY) == 60 &&
                  offsetof(VideoFrame, roiWidth) == 64 && offsetof(VideoFrame, roiHeight) == 68 &&
                  offsetof(VideoFrame, strides) == 72 && offsetof(VideoFrame, pixelFormat) == 108,
              "the layout of VideoFrame is part of the binary interface");
static_assert(sizeof(DataItem) == 16 && alignof(DataItem) == 8 && offsetof(DataItem, ptr) == 8,
              "the layout of DataItem is part of the binary interface");

// ---- Process-wide settings ----------------------------------------------------------------------

// Receives one line of at most 2046 characters, valid during the call only. It may be called from
// several threads at once, the library's load threads among them, and must not call the interface.
using LogCallback = void (*)(const char* line);

constexpr std::size_t kVersionBufferSize = 256;

// Selectors of QimSpecialFeature. Any other value does nothing.
enum SpecialFeature : std::int32_t {
  QIM_FEATURE_SetHostPointer = 1,  // Keeps arg1; the library gives it no meaning.
  QIM_FEATURE_SetLogCallback = 5,  // arg1 is a LogCallback, or null for no logging.
  QIM_FEATURE_GetVersion = 9,      // arg1 is a buffer of kVersionBufferSize characters.
  QIM_FEATURE_GetSlot = 17,        // *(void**)arg2 receives the address of 8 bytes for the host.
};

}  // namespace ns_qim

// The order of the virtual functions is part of the binary interface.
class qimInterface {
 public:
  virtual ~qimInterface() = default;

  // Reads the method's model files and loads them, for most methods on a thread of their own. The
  // method exists afterwards even if its load failed; creating an id that exists does nothing.
  virtual ns_qim::ErrorCode CreateMethod(std::int32_t methodId, ns_qim::MethodFlags flags) = 0;
  // Processes the bound inputs on the calling thread and writes the bound outputs.
  virtual ns_qim::ErrorCode RunMethod(std::int32_t methodId) = 0;
  virtual ns_qim::ErrorCode DestroyMethod(std::int32_t methodId) = 0;
  // Binds the items by position, inputs first. After a failure the earlier positions stay bound.
  virtual ns_qim::ErrorCode SetMethodIO(std::int32_t methodId, const ns_qim::DataItem* items,
                                        std::uint32_t count) = 0;
  virtual ns_qim::ErrorCode DestroyAllMethods() = 0;
};

#define QIM_EXPORT extern "C" __attribute__((visibility("default")))

QIM_EXPORT ns_qim::ErrorCode CreateQimInterface(qimInterface** out);
// Destroys the methods that are left, too. Null is ignored. Always returns 0.
QIM_EXPORT ns_qim::ErrorCode DestroyQimInterface(qimInterface* object);
// See ns_qim::SpecialFeature. Always returns 0.
QIM_EXPORT ns_qim::ErrorCode QimSpecialFeature(std::int32_t selector, void* arg1, void* arg2);

#endif  // QIM_FRAMEWORK_H_
