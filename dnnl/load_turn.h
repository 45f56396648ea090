#pragma once

#include <mutex>

#include "platform/process_phase.h"

namespace ns_qim {

// A load's hold on what oneDNN keeps for the whole process. Loads take turns.
//
// During a turn the primitive cache is off: it would hold every network's code for good, and is
// left with an entry that points to freed memory if memory runs out while a primitive is created.
//
// Exit destroys oneDNN's static objects, so a turn is a call that exit waits for, and none begins
// once the process is exiting or in the child of a fork, whose copy of the lock nobody will free.
class LoadTurn {
 public:
  // Throws std::runtime_error when the process refuses the call.
  LoadTurn();
  LoadTurn(const LoadTurn&) = delete;
  LoadTurn& operator=(const LoadTurn&) = delete;
  ~LoadTurn();

 private:
  const ProcessCall call;
  std::unique_lock<std::mutex> lock;
  int cacheCapacity = 0;
};

}  // namespace ns_qim
