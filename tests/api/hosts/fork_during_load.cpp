// The host forks again and again while a load runs. One child exits at once; the next calls the
// library first and gets codes. Neither may fail or hang, and the parent's load goes on.
#include <sys/wait.h>
#include <unistd.h>

// A child lacks the threads whose stacks held what they were building when it was made, and a leak
// checker would take those objects for lost. The address sanitizer of GCC 12 also keeps the stacks
// of freed blocks behind a lock that it does not take over a fork: a child that frees, as exit
// does, can wait forever for a thread it does not have, so it records no such stacks and keeps no
// freed blocks back.
#define QIM_HOST_SANITIZER_OPTIONS ":detect_leaks=0:malloc_context_size=0:quarantine_size_mb=0"
#include "tests/api/hosts/host_program.h"

namespace {

void InChild(host::Method& method, bool callsLibrary) {
  alarm(10);  // Far longer than a child needs, even on a busy machine.
  if (callsLibrary) {
    host::Expect(method.Run(), ns_qim::kForkedProcess, "a run in the child");
    host::Expect(method.qim->CreateMethod(method.id + 1, method.flags), ns_qim::kForkedProcess,
                 "creating in the child");
    host::Expect(method.qim->DestroyMethod(method.id), ns_qim::kForkedProcess,
                 "destroying in the child");
    host::Expect(method.library.destroy(method.qim), 0, "destroying the interface in the child");
  }
  // Not exit(): a thread of the parent that was registering a destructor as the fork happened holds
  // the lock of exit's list for ever in the child, as it may hold any lock. A child of a process
  // with threads ends with _exit, as POSIX has it.
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  static host::Method& method = host::MakeMethod(argc, argv);
  // A small model may load before the first fork; the method is then made again, until a load is
  // caught running.
  constexpr int kAttempts = 20;
  int children = 0;
  for (int attempt = 0; attempt < kAttempts && children == 0; ++attempt) {
    if (attempt > 0) host::Expect(method.qim->DestroyMethod(method.id), 0, "destroying to reload");
    const int loadsBefore = host::Method::Loads();
    method.Create();
    for (; host::Method::Loads() == loadsBefore; ++children) {
      const pid_t child = fork();
      if (child < 0) host::Fail("no fork");
      if (child == 0) InChild(method, children % 2 == 1);
      int status = 0;
      if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        host::Fail("a child failed", status);
      }
    }
  }
  if (children == 0) host::Fail("the load ended before the first fork");
  host::Expect(method.Run(), 0, "a run in the parent");
  return 0;
}
