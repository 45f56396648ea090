#include "tests/support/runtime_probe.h"

namespace ns_qim::test {
namespace {

thread_local std::chrono::nanoseconds timeInNetworks{0};

}  // namespace

std::chrono::nanoseconds TimeInNetworks() { return timeInNetworks; }

// Program::Run, under the names that the linker's --wrap gives it.
void RealRun(void* program) asm("__real_" QIM_PROGRAM_RUN);
void Run(void* program) asm("__wrap_" QIM_PROGRAM_RUN);

void Run(void* program) {
  const auto start = std::chrono::steady_clock::now();
  RealRun(program);
  timeInNetworks += std::chrono::steady_clock::now() - start;
}

}  // namespace ns_qim::test
