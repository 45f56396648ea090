// A static object of the host, made before the library was opened, runs the method once more from
// its destructor, and then destroys everything.
#include "tests/api/hosts/host_program.h"

namespace {

struct LastFrame {
  ~LastFrame() {
    if (!method) return;
    host::Expect(method->Run(), ns_qim::kProcessExiting, "a run during the exit");
    host::Expect(method->qim->DestroyMethod(method->id), ns_qim::kProcessExiting,
                 "destroying during the exit");
    host::Expect(method->library.destroy(method->qim), 0, "destroying the interface");
  }
  host::Method* method = nullptr;
} lastFrame;

}  // namespace

int main(int argc, char** argv) {
  static host::Method& method = host::MakeMethod(argc, argv);
  method.CreateAndLoad();
  lastFrame.method = &method;
  return 0;
}
