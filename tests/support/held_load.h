#pragma once

#include <atomic>

#include "tests/support/sandbox.h"

namespace ns_qim::test {

// A sandbox in which loads of compiled models stop halfway until the test lets them go on.
class HeldLoad : public Sandbox {
 public:
  // Lets that many more loads through; by default all.
  void Release(int loads = 1000) {
    permits += loads;
    permits.notify_all();
  }

  CreateResult CreateNewFolder(const std::string& path) override {
    permits.wait(0);
    --permits;
    return Sandbox::CreateNewFolder(path);
  }

 private:
  std::atomic<int> permits{0};
};

}  // namespace ns_qim::test
