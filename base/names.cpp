/*
 * Gives log lines the names of methods, models and flags. Method and model ids index straight into
 * arrays through the shared NameAt, while flags are matched bit by bit against a list and joined
 * into one string. The tables are constant, so nothing needs a lock, and an unknown id or bit
 * yields no text instead of an error.
 */
#include "base/names.h"

#include <iterator>
#include <span>

namespace ns_qim {
namespace {

// The position is the id: entry 5 is the name of method 5. A new id needs its name at the same
// place as in the enum.
constexpr const char* kMethodNames[] = {
    "QIM_METHOD_Invalid",
    "QIM_METHOD_BackgroundReplacement",
    "QIM_METHOD_FaceLandmark",
    "QIM_METHOD_FaceAttribute",
    "QIM_METHOD_HairSegmentation",
    "QIM_METHOD_LipSync",
    "QIM_METHOD_HandDetection",
    "QIM_METHOD_HandLandmark",
    "QIM_METHOD_GestureClassification",
    "QIM_METHOD_HandRecognition",
    "QIM_METHOD_SuperResolution",
    "QIM_METHOD_Gamry",
    "QIM_METHOD_GamryHead",
    "QIM_METHOD_GamryFace",
    "QIM_METHOD_ReidEncoder",
    "QIM_METHOD_FaceReconstruct",
    "QIM_METHOD_FaceRecognitionFeature",
    "QIM_METHOD_FaceRecognitionLandmark",
    "QIM_METHOD_PoseLandmark",
    "QIM_METHOD_SitterLandmark",
    "QIM_METHOD_EDNetDenoise",
    "QIM_METHOD_3DGSAvatar_SmirkShoulderEncoder",
    "QIM_METHOD_3DGSAvatar_SmirkShapePoseEncoder",
    "QIM_METHOD_3DGSAvatar_SmirkExpressionEncoder",
    "QIM_METHOD_3DGSAvatar_FLAMELBS",
    "QIM_METHOD_3DGSAvatar_SR",
};
// Stops the build when a row is missing or left over, or when ids are added without moving the
// last one named here. It cannot notice two rows that changed places.
static_assert(std::size(kMethodNames) == QIM_METHOD_3DGSAvatar_SR + 1);

// Indexed by id like the methods, but without an entry for an invalid id, so 0 is already a real
// model.
constexpr const char* kModelNames[] = {
    "PORTRAIT_SEGMENTATION_BASIC_BASE_MODEL",
    "PORTRAIT_SEGMENTATION_STANDARD_BASE_MODEL",
    "PORTRAIT_SEGMENTATION_STANDARD_AFFINE_MODEL",
    "PORTRAIT_SEGMENTATION_PREMIUM_BASE_MODEL",
    "PORTRAIT_SEGMENTATION_PREMIUM_AFFINE_MODEL",
    "PORTRAIT_SEGMENTATION_ULTIMATE_BASE_MODEL",
    "PORTRAIT_SEGMENTATION_ULTIMATE_AFFINE_MODEL",
    "PORTRAIT_SEGMENTATION_ULTIMATE_CPU_BASE_MODEL",
    "PORTRAIT_SEGMENTATION_ULTIMATE_CPU_AFFINE_MODEL",
    "PORTRAIT_SEGMENTATION_SUPREME_BASE_MODEL",
    "PORTRAIT_SEGMENTATION_SUPREME_AFFINE_MODEL",
    "PORTRAIT_SEGMENTATION_HORI_BASE_MODEL",
    "PORTRAIT_SEGMENTATION_VERT_BASE_MODEL",
    "PORTRAIT_SEGMENTATION_HORI_AFFINE_MODEL",
    "PORTRAIT_SEGMENTATION_VERT_AFFINE_MODEL",
    "PORTRAIT_SEGMENTATION_SUPREME_HORI_BASE_MODEL",
    "PORTRAIT_SEGMENTATION_SUPREME_VERT_BASE_MODEL",
    "PORTRAIT_SEGMENTATION_SUPREME_HORI_AFFINE_MODEL",
    "PORTRAIT_SEGMENTATION_SUPREME_VERT_AFFINE_MODEL",
    "FACE_LANDMARK_MODEL",
    "LIP_SYNC_MODEL",
    "FACEATTRIB_BEARD_MODEL",
    "FACEATTRIB_GLASSES_MODEL",
    "FACEATTRIB_MODELNET_MODEL",
    "HAIR_SEGMENTATION_MODEL",
    "HAND_DETECTION_MODEL",
    "HAND_LANDMARK_MODEL",
    "GESTURE_CLASSIFICATION_MODEL",
    "PORTRAIT_DETECTION_MODEL",
    "PORTRAIT_HEAD_DETECTION_MODEL",
    "PORTRAIT_FACE_DETECTION_MODEL",
    "PORTRAIT_FACE_DETECTION_ULTIMATE_MODEL",
    "REID_ENCODER_MODEL",
    "FACE_RECOGNITION_LANDMARK_MODEL",
    "FACE_RECOGNITION_FEATURE_MODEL",
    "VIDEO_SITTER_LANDMARK_MODEL",
    "POSE_LANDMARK_MODEL",
    "SUPER_RESOLUTION_180P_MODEL",
    "SUPER_RESOLUTION_270P_MODEL",
    "SUPER_RESOLUTION_360P_MODEL",
    "EDNET_DENOISE_MODEL",
    "MODEL_3DGSAvatar_SmirkShoulderEncoder",
    "MODEL_3DGSAvatar_SmirkShapePoseEncoder",
    "MODEL_3DGSAvatar_SmirkExpressionEncoder",
    "MODEL_3DGSAvatar_FLAMELBS",
    "MODEL_3DGSAvatar_SR",
};
static_assert(std::size(kModelNames) == MODEL_3DGSAvatar_SR + 1);

// In the order in which a log line lists them.
constexpr struct {
  // A row is listed when it shares a bit with the flags, so two rows with a common bit would both
  // appear.
  MethodFlags bit;
  const char* text;
} kFlagNames[] = {
    {BackendFlag::COREML, "COREML;"},
    {BackendFlag::MKLDNN, "MKLDNN;"},
    {BackendFlag::OV_MKLDNN, "OV_MKLDNN;"},
    {BackendFlag::TFLITE, "TFLITE;"},
    {BackendFlag::TFJS, "TFJS;"},
    {BackendFlag::DIRECTML_CPU, "DIRECTML_CPU;"},
    {BackendFlag::CLDNN, "CLDNN;"},
    {BackendFlag::DIRECTML, "DIRECTML;"},
    {BackendFlag::OV_CLDNN, "OV_CLDNN;"},
    {BackendFlag::OV_NPU, "OV_NPU;"},
    {BackendFlag::QNN, "QNN;"},
    {BackendFlag::VART, "VART;"},
    {BackendFlag::OV_LATEST, "OV_LATEST;"},
    {BackendFlag::ONNX_DIRECTML, "ONNX_DIRECTML;"},
    {BackendFlag::TENSOR_RT, "TENSOR_RT;"},
    {QualityFlag::BASIC, "BASIC;"},
    {QualityFlag::STANDARD, "STANDARD;"},
    {QualityFlag::PREMIUM, "PREMIUM;"},
    {QualityFlag::ULTIMATE, "ULTIMATE;"},
    {QualityFlag::SUPREME, "SUPREME;"},
};

const char* NameAt(std::span<const char* const> names, int32_t id) {
  // std::ssize is signed, so the comparison stays signed. For the 26 methods, 25 gives the last
  // name, while -1 and 26 give the empty text, which is not null and can go straight to a %s.
  return id >= 0 && id < std::ssize(names) ? names[id] : "";
}

}  // namespace

const char* MethodIdName(int32_t id) { return NameAt(kMethodNames, id); }

const char* ModelIdName(int32_t id) { return NameAt(kModelNames, id); }

std::string BackendFlagNames(MethodFlags flags) {
  std::string names;
  // Each text brings its own semicolon, so no separator is added and the last one stays: COREML
  // with STANDARD gives "COREML;STANDARD;". Bits without a row are left out, and flags of 0 give
  // an empty string.
  for (const auto& [bit, text] : kFlagNames) {
    if (flags & bit) names += text;
  }
  return names;
}

}  // namespace ns_qim
