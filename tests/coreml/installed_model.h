#pragma once

#include <string>

#include "store/model_container.h"
#include "store/model_info.h"
#include "tests/support/codes.h"
#include "tests/support/sandbox.h"

namespace ns_qim::test {

inline TensorDesc BlobOf(Bytes& bytes) {
  return {TensorType::U8, bytes.data(), static_cast<uint32_t>(bytes.size())};
}

// A fixture of models.py in a sandbox's resources, and its record as the model zoo would fill it.
struct InstalledModel {
  InstalledModel(const Sandbox& sandbox, const std::string& fixture) {
    info.name = fixture;
    info.modelPath = sandbox.InstallCompiledModel(fixture, "", Fixture(fixture));
    EXPECT_CODE(ReadModelContainer(ModelFileType::CORE_ML, info.modelPath, net, shape), kSuccess);
    info.netBlob = info.milBlob = BlobOf(net);
    info.shapeBlob = BlobOf(shape);
  }
  InstalledModel(const InstalledModel&) = delete;
  InstalledModel& operator=(const InstalledModel&) = delete;

  Bytes net;
  Bytes shape;
  CoreMlModelInfo info;
};

}  // namespace ns_qim::test
