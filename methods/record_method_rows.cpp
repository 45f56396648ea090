// Face-recognition features and the five networks of the 3D avatar: each is a model and the names
// of its binding positions.
#include <algorithm>

#include "methods/record_method.h"

namespace ns_qim {
namespace {

using enum SlotRole;

// The order is the contract with the host: item 0 goes to "input" and item 3 to "norm", and
// SetData accepts exactly four items. Reordering the entries changes what callers must pass.
constexpr RecordSlot kFaceFeatureSlots[] = {
    {TENSOR_INPUT, "input"},
    {OUTPUT, "feature"},
    {OUTPUT, "intermediate_feature"},
    {OUTPUT, "norm"},
};
constexpr RecordSlot kShoulderSlots[] = {{IMAGE_INPUT, "input"}, {OUTPUT, "shoulder_params"}};
constexpr RecordSlot kShapePoseSlots[] = {
    {IMAGE_INPUT, "input"},
    {OUTPUT, "pose_params"},
    {OUTPUT, "shape_params"},
    {OUTPUT, "cam"},
};
constexpr RecordSlot kExpressionSlots[] = {
    {IMAGE_INPUT, "input"}, {OUTPUT, "expression_params"}, {OUTPUT, "eyelid_params"},
    {OUTPUT, "jaw_params"}, {OUTPUT, "eyepose_params"},
};
// Ten positions, six inputs followed by four outputs. The strings are passed to the network as
// they stand, so each must match its name there exactly.
constexpr RecordSlot kFlameSlots[] = {
    {TENSOR_INPUT, "betas"},
    {TENSOR_INPUT, "rot_mats"},
    {TENSOR_INPUT, "eyelid_params_r"},
    {TENSOR_INPUT, "eyelid_params_l"},
    {TENSOR_INPUT, "J_neutral"},
    {TENSOR_INPUT, "v_scale"},
    {OUTPUT, "verts"},
    {OUTPUT, "J_transformed"},
    {OUTPUT, "A"},
    {OUTPUT, "verts_fp32"},
};
constexpr RecordSlot kUpscalerSlots[] = {{TENSOR_INPUT, "input"}, {OUTPUT, "output"}};

// Each row's span views one of the arrays above, which have static storage, so the views stay
// valid for the whole program.
constexpr RecordMethodRow kRows[] = {
    {QIM_METHOD_FaceRecognitionFeature, FACE_RECOGNITION_FEATURE_MODEL, kFaceFeatureSlots},
    {QIM_METHOD_3DGSAvatar_SmirkShoulderEncoder, MODEL_3DGSAvatar_SmirkShoulderEncoder,
     kShoulderSlots},
    {QIM_METHOD_3DGSAvatar_SmirkShapePoseEncoder, MODEL_3DGSAvatar_SmirkShapePoseEncoder,
     kShapePoseSlots},
    {QIM_METHOD_3DGSAvatar_SmirkExpressionEncoder, MODEL_3DGSAvatar_SmirkExpressionEncoder,
     kExpressionSlots},
    {QIM_METHOD_3DGSAvatar_FLAMELBS, MODEL_3DGSAvatar_FLAMELBS, kFlameSlots},
    {QIM_METHOD_3DGSAvatar_SR, MODEL_3DGSAvatar_SR, kUpscalerSlots},
};

}  // namespace

// Points into the constant table, so a RecordMethod can keep a reference to the row for its whole
// life. If two rows shared an id, the first would be found.
const RecordMethodRow* FindRecordMethodRow(int32_t methodId) {
  const auto* row = std::ranges::find(kRows, methodId, &RecordMethodRow::methodId);
  return row == std::end(kRows) ? nullptr : row;
}

}  // namespace ns_qim
