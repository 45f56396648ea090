#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace ns_qim::test {

inline double Seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Frames at 30 a second, which find the caches cold; register it with UseManualTime. The counters
// are the process's CPU time over the time inside the frames, where a thread that spun in between
// would show: "cpu_ratio" as it is, "without_sleep" less what this thread spends on going to sleep.
void PaceFrames(benchmark::State& state, auto runFrame) {
  double running = 0;
  double sleeping = 0;
  const double cpuAtStart = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  for ([[maybe_unused]] auto frame : state) {
    const double cpuBeforeSleep = Seconds(CLOCK_THREAD_CPUTIME_ID);
    std::this_thread::sleep_for(std::chrono::microseconds(33'333));
    sleeping += Seconds(CLOCK_THREAD_CPUTIME_ID) - cpuBeforeSleep;

    const double start = Seconds(CLOCK_MONOTONIC);
    runFrame();
    const double elapsed = Seconds(CLOCK_MONOTONIC) - start;
    state.SetIterationTime(elapsed);
    running += elapsed;
  }
  const double cpu = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpuAtStart;
  state.counters["cpu_ratio"] = cpu / running;
  state.counters["without_sleep"] = (cpu - sleeping) / running;
}

}  // namespace ns_qim::test
