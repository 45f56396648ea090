#pragma once

#include <mutex>

namespace ns_qim {

// A load's hold on what oneDNN keeps for the whole process. Loads take turns.
//
// During a turn the primitive cache is off: it would hold every network's code for good, and is
// left with an entry that points to freed memory if memory runs out while a primitive is created.
//
// Exit destroys oneDNN's static objects, so an exiting main thread first waits for the turn under
// way and lets no other begin.
class LoadTurn {
 public:
  // Throws when the process is exiting.
  LoadTurn();
  LoadTurn(const LoadTurn&) = delete;
  LoadTurn& operator=(const LoadTurn&) = delete;
  ~LoadTurn();

  // Makes the main thread's exit wait, if that is the calling thread.
  static void WatchForExit();

 private:
  std::lock_guard<std::timed_mutex> lock;
  int cacheCapacity = 0;
};

}  // namespace ns_qim
