// The main thread ends early, with pthread_exit, while another thread goes on with the library:
// for that thread nothing changes.
#include <pthread.h>

#include "tests/api/hosts/host_program.h"

int main(int argc, char** argv) {
  static host::Method& method = host::MakeMethod(argc, argv);
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // Until main has ended.
    method.CreateAndLoad();
    host::Expect(method.Run(), 0, "a run");
    host::Expect(method.library.destroy(method.qim), 0, "destroying the interface");
    _exit(0);
  }).detach();
  pthread_exit(nullptr);
}
