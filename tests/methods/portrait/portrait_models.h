#pragma once

#include "tests/support/sandbox.h"

namespace ns_qim::test {

// Puts a fixture of portrait_models.py in a model's place, under a version that every tier accepts.
inline void InstallPortraitModel(const Sandbox& sandbox, const char* model, const char* fixture) {
  sandbox.InstallCompiledModel(model, "200.0", Fixture(fixture));
}

// The models of all five tiers.
inline void InstallPortraitModels(const Sandbox& sandbox) {
  for (const char* model :
       {"bgr_mac_basic", "bgr_mac", "afn_mac", "bgr_mac_premium", "afn_mac_premium",
        "bgr_mac_ultimate", "afn_mac_ultimate", "bgr_mac_supreme", "afn_mac_supreme"}) {
    InstallPortraitModel(sandbox, model, model);
  }
}

}  // namespace ns_qim::test
