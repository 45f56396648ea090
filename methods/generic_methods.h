// Face-recognition features and the five networks of the 3D avatar: each is a model and the names
// of its binding positions.
#pragma once

#include "methods/qim_method_simple.h"

namespace ns_qim {

class FRFeature1 final : public qimMethodSimple {
 public:
  FRFeature1()
      : qimMethodSimple(FACE_RECOGNITION_FEATURE_MODEL, {{Role::TENSOR_INPUT, "input"},
                                                         {Role::OUTPUT, "feature"},
                                                         {Role::OUTPUT, "intermediate_feature"},
                                                         {Role::OUTPUT, "norm"}}) {}
};

class C3DGSAvatar_SmirkShoulderEncoder final : public qimMethodSimple {
 public:
  C3DGSAvatar_SmirkShoulderEncoder()
      : qimMethodSimple(MODEL_3DGSAvatar_SmirkShoulderEncoder,
                        {{Role::IMAGE_INPUT, "input"}, {Role::OUTPUT, "shoulder_params"}}) {}
};

class C3DGSAvatar_SmirkShapePoseEncoder final : public qimMethodSimple {
 public:
  C3DGSAvatar_SmirkShapePoseEncoder()
      : qimMethodSimple(MODEL_3DGSAvatar_SmirkShapePoseEncoder, {{Role::IMAGE_INPUT, "input"},
                                                                 {Role::OUTPUT, "pose_params"},
                                                                 {Role::OUTPUT, "shape_params"},
                                                                 {Role::OUTPUT, "cam"}}) {}
};

class C3DGSAvatar_SmirkExpressionEncoder final : public qimMethodSimple {
 public:
  C3DGSAvatar_SmirkExpressionEncoder()
      : qimMethodSimple(MODEL_3DGSAvatar_SmirkExpressionEncoder,
                        {{Role::IMAGE_INPUT, "input"},
                         {Role::OUTPUT, "expression_params"},
                         {Role::OUTPUT, "eyelid_params"},
                         {Role::OUTPUT, "jaw_params"},
                         {Role::OUTPUT, "eyepose_params"}}) {}
};

class C3DGSAvatar_FLAMELBS final : public qimMethodSimple {
 public:
  C3DGSAvatar_FLAMELBS()
      : qimMethodSimple(MODEL_3DGSAvatar_FLAMELBS, {{Role::TENSOR_INPUT, "betas"},
                                                    {Role::TENSOR_INPUT, "rot_mats"},
                                                    {Role::TENSOR_INPUT, "eyelid_params_r"},
                                                    {Role::TENSOR_INPUT, "eyelid_params_l"},
                                                    {Role::TENSOR_INPUT, "J_neutral"},
                                                    {Role::TENSOR_INPUT, "v_scale"},
                                                    {Role::OUTPUT, "verts"},
                                                    {Role::OUTPUT, "J_transformed"},
                                                    {Role::OUTPUT, "A"},
                                                    {Role::OUTPUT, "verts_fp32"}}) {}
};

class C3DGSAvatar_SR final : public qimMethodSimple {
 public:
  C3DGSAvatar_SR()
      : qimMethodSimple(MODEL_3DGSAvatar_SR,
                        {{Role::TENSOR_INPUT, "input"}, {Role::OUTPUT, "output"}}) {}
};

}  // namespace ns_qim
