// Whether the library may still act in its process. Once the process has begun to exit, the
// runtimes' static objects are being destroyed under any thread that still uses them; in the child
// of a fork, the threads that held the library's locks are gone. In either, calls are refused.
#pragma once

namespace ns_qim {

enum class ProcessPhase { RUNNING, EXITING, FORKED };

// One call that may use what exit destroys: a run, a load's turn, any call of the interface. Exit
// waits until those under way on other threads have ended, for ten seconds at most, and admits no
// new one. Once admitted, a call may go on to the end.
class ProcessCall {
 public:
  ProcessCall();
  ProcessCall(const ProcessCall&) = delete;
  ProcessCall& operator=(const ProcessCall&) = delete;
  ~ProcessCall();

  // RUNNING for an admitted call; otherwise why it was refused.
  ProcessPhase Phase() const { return phase; }
  explicit operator bool() const { return phase == ProcessPhase::RUNNING; }

 private:
  ProcessPhase phase;
};

// Marks the process as exiting and waits as ProcessCall says. The shared library lets exactly this
// exit handler through its filter of static destructors.
void BeginProcessExit(void* unused);

}  // namespace ns_qim
