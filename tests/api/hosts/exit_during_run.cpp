// The host's video thread is inside RunMethod when main returns, and the host's own exit handler
// takes its time. The runs that begin after the exit has begun answer the code for it.
#include <cstdlib>

#include "tests/api/hosts/host_program.h"

int main(int argc, char** argv) {
  // Registered before the library is opened, so it runs after the library's exit handlers.
  std::atexit([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
  static host::Method& method = host::MakeMethod(argc, argv);
  method.CreateAndLoad();

  static std::atomic<int> runsBegun{0};
  std::thread([] {
    for (;;) {
      ++runsBegun;
      const host::ErrorCode result = method.Run();
      if (result == ns_qim::kProcessExiting) return;
      host::Expect(result, 0, "a run before the exit");
    }
  }).detach();
  while (runsBegun < 2) std::this_thread::yield();
  return 0;
}
