#include "platform/process_phase.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/system_query.h"

// What std::atexit does, but for a handler that takes an argument, as BeginProcessExit does.
int RegisterForExit(void (*handler)(void*), void* argument, void* library) asm("__cxa_atexit");
extern void* const thisLibrary asm("__dso_handle");

namespace ns_qim {
namespace {

constexpr std::chrono::seconds kLongestWaitAtExit{10};

std::atomic<ProcessPhase> currentPhase{ProcessPhase::RUNNING};
std::atomic<int> callsUnderWay{0};
// The exiting thread may itself be inside a call, such as a log callback that ends the process.
thread_local int ownCallsUnderWay = 0;

void RegisterExitHandler() {
  RegisterForExit(BeginProcessExit, nullptr, const_cast<void**>(&thisLibrary));
}

// Ends with the main thread. That may be the process's exit, which destroys this before its exit
// handlers run, or no more than the end of that thread, after which the others carry on: so rather
// than act, it puts the exit handler at the head of those that are still to run.
struct MainThreadEnd {
  ~MainThreadEnd() {
    if (currentPhase == ProcessPhase::RUNNING) RegisterExitHandler();
  }
};

void WatchMainThread() {
  thread_local const bool watching = [] {
    if (IsMainThread()) thread_local const MainThreadEnd end;
    return true;
  }();
  (void)watching;
}

void EnterForkedChild() { currentPhase = ProcessPhase::FORKED; }

// For an exit from another thread, the handler of last resort: it runs after those registered
// later, which may include the runtimes' own.
[[gnu::constructor]] void WatchFromLibraryLoad() {
  pthread_atfork(nullptr, nullptr, EnterForkedChild);
  RegisterExitHandler();
  WatchMainThread();
}

}  // namespace

ProcessCall::ProcessCall() {
  WatchMainThread();
  ++callsUnderWay;  // Before the phase is read, so that an exit that begins now waits for it.
  ++ownCallsUnderWay;
  phase = currentPhase;
  if (phase != ProcessPhase::RUNNING) {
    --ownCallsUnderWay;
    --callsUnderWay;
  }
}

ProcessCall::~ProcessCall() {
  if (phase != ProcessPhase::RUNNING) return;
  --ownCallsUnderWay;
  --callsUnderWay;
}

void BeginProcessExit(void* /*unused*/) {
  ProcessPhase expected = ProcessPhase::RUNNING;
  if (!currentPhase.compare_exchange_strong(expected, ProcessPhase::EXITING)) return;
  const auto deadline = std::chrono::steady_clock::now() + kLongestWaitAtExit;
  while (callsUnderWay > ownCallsUnderWay && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace ns_qim
