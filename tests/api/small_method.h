#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/host.h"
#include "tests/support/sandbox.h"

namespace ns_qim::test {

// The backends of this architecture.
std::vector<MethodFlags> Backends();
inline std::string BackendName(const testing::TestParamInfo<MethodFlags>& info) {
  return info.param == BackendFlag::COREML ? "CoreMl" : "CpuEngine";
}

// STANDARD background replacement and gestures, which answer 1 everywhere.
void InstallSmallModels(const Sandbox& sandbox, MethodFlags backend);

// One of those two methods with its buffers. Nothing but the constructor allocates.
class SmallMethod {
 public:
  SmallMethod(qimInterface* library, MethodId id, MethodFlags backend);

  ErrorCode Create() { return library->CreateMethod(id, backend); }
  ErrorCode Destroy() { return library->DestroyMethod(id); }
  // Binds, then runs. kStillLoading stands for the zeros of a method that is loading, too.
  ErrorCode Run();
  ErrorCode RunWhenLoaded();

 private:
  qimInterface* library;
  MethodId id;
  MethodFlags backend;
  Image image;
  Buffer<uint8_t> mask{256 * 144};
  Buffer<float> scores{2};
};

}  // namespace ns_qim::test
