#include "dnnl/load_turn.h"

#include <atomic>
#include <chrono>
#include <oneapi/dnnl/dnnl.hpp>
#include <stdexcept>

#include "platform/system_query.h"

namespace ns_qim {
namespace {

// Bounded, because in the child of a fork nobody will ever end the turn.
constexpr std::chrono::seconds kLongestWaitAtExit{10};

std::timed_mutex turn;
std::atomic<bool> exiting{false};

struct ExitWatch {
  ~ExitWatch() {
    exiting = true;
    const std::unique_lock wait(turn, std::chrono::system_clock::now() + kLongestWaitAtExit);
  }
};

// For a host that creates its methods on other threads.
[[gnu::constructor]] void WatchFromLibraryLoad() { LoadTurn::WatchForExit(); }

}  // namespace

void LoadTurn::WatchForExit() {
  if (!IsMainThread()) return;
  // An exit handler would come too late, as oneDNN registers its own in the course of the load. The
  // exiting thread's own objects are destroyed before any of them.
  thread_local const ExitWatch watch;
}

LoadTurn::LoadTurn() : lock(turn) {
  if (exiting) throw std::runtime_error("the process is exiting");
  cacheCapacity = dnnl::get_primitive_cache_capacity();
  dnnl::set_primitive_cache_capacity(0);
}

LoadTurn::~LoadTurn() { dnnl_set_primitive_cache_capacity(cacheCapacity); }

}  // namespace ns_qim
