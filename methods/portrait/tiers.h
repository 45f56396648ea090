#pragma once

#include <optional>

#include "base/names.h"
#include "methods/portrait/upsample_index.h"

namespace ns_qim {

enum class RunPath { STANDARD, PREMIUM, SUPREME };

// Everything that differs between the quality tiers.
struct PortraitTier {
  MethodFlags flag;
  RunPath path;
  ModelId baseModel;
  std::optional<ModelId> temporalModel;
  MaskGrid grid;
  float areaScale;  // Of the keyframe thresholds, which count pixels of a 256 x 144 mask.
};

// In the order in which the quality bits are tested; the last tier is also the default.
inline constexpr PortraitTier kPortraitTiers[] = {
    {QualityFlag::BASIC,
     RunPath::STANDARD,
     PORTRAIT_SEGMENTATION_BASIC_BASE_MODEL,
     std::nullopt,
     {.rows = 17, .columns = 31, .step = 8, .border = 4},
     1},
    {QualityFlag::PREMIUM,
     RunPath::PREMIUM,
     PORTRAIT_SEGMENTATION_PREMIUM_BASE_MODEL,
     PORTRAIT_SEGMENTATION_PREMIUM_AFFINE_MODEL,
     {.rows = 36, .columns = 64, .step = 4},
     1},
    {QualityFlag::ULTIMATE,
     RunPath::PREMIUM,
     PORTRAIT_SEGMENTATION_ULTIMATE_BASE_MODEL,
     PORTRAIT_SEGMENTATION_ULTIMATE_AFFINE_MODEL,
     {.rows = 72, .columns = 128, .step = 4},
     4},
    {QualityFlag::SUPREME,
     RunPath::SUPREME,
     PORTRAIT_SEGMENTATION_SUPREME_BASE_MODEL,
     PORTRAIT_SEGMENTATION_SUPREME_AFFINE_MODEL,
     {.rows = 72, .columns = 128, .step = 4},
     4},
    {QualityFlag::STANDARD,
     RunPath::STANDARD,
     PORTRAIT_SEGMENTATION_STANDARD_BASE_MODEL,
     PORTRAIT_SEGMENTATION_STANDARD_AFFINE_MODEL,
     {.rows = 18, .columns = 32, .step = 8},
     1},
};

constexpr const PortraitTier& ChooseTier(MethodFlags flags) {
  for (const PortraitTier& tier : kPortraitTiers) {
    if (flags & tier.flag) return tier;
  }
  return std::end(kPortraitTiers)[-1];
}

}  // namespace ns_qim
