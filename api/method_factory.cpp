#include "api/method_factory.h"

#include "methods/face_landmark.h"
#include "methods/gesture_classification.h"
#include "methods/hand_detection.h"
#include "methods/hand_landmark.h"
#include "methods/lipsync.h"
#include "methods/portrait/portrait_segmentation.h"

#if defined(__aarch64__)
#include "methods/generic_methods.h"
#include "methods/super_resolution.h"
#endif

namespace ns_qim {

std::unique_ptr<qimMethod> MethodFactory(int32_t methodId) {
  switch (methodId) {
    case QIM_METHOD_BackgroundReplacement:
      return std::make_unique<PortraitSegmentation>();
    case QIM_METHOD_FaceLandmark:
      return std::make_unique<FaceLandmark>();
    case QIM_METHOD_LipSync:
      return std::make_unique<Lipsync>();
    case QIM_METHOD_HandDetection:
      return std::make_unique<HandDetection>();
    case QIM_METHOD_HandLandmark:
      return std::make_unique<HandLandmark>();
    case QIM_METHOD_GestureClassification:
      return std::make_unique<GestureClassification>();
#if defined(__aarch64__)
    case QIM_METHOD_SuperResolution:
      return std::make_unique<SuperResolution>();
    case QIM_METHOD_FaceRecognitionFeature:
      return std::make_unique<FRFeature1>();
    case QIM_METHOD_3DGSAvatar_SmirkShoulderEncoder:
      return std::make_unique<C3DGSAvatar_SmirkShoulderEncoder>();
    case QIM_METHOD_3DGSAvatar_SmirkShapePoseEncoder:
      return std::make_unique<C3DGSAvatar_SmirkShapePoseEncoder>();
    case QIM_METHOD_3DGSAvatar_SmirkExpressionEncoder:
      return std::make_unique<C3DGSAvatar_SmirkExpressionEncoder>();
    case QIM_METHOD_3DGSAvatar_FLAMELBS:
      return std::make_unique<C3DGSAvatar_FLAMELBS>();
    case QIM_METHOD_3DGSAvatar_SR:
      return std::make_unique<C3DGSAvatar_SR>();
#endif
    default:
      return nullptr;
  }
}

}  // namespace ns_qim
