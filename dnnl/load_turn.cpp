/*
 * Serialises loads on one mutex and zeroes oneDNN's primitive cache capacity meanwhile; the
 * destructor body restores it before the members release the lock.
 */
#include "dnnl/load_turn.h"

#include <oneapi/dnnl/dnnl.hpp>
#include <stdexcept>

namespace ns_qim {
namespace {

std::mutex turn;

}  // namespace

LoadTurn::LoadTurn() {
  if (!call) throw std::runtime_error("the process refuses the call");
  lock = std::unique_lock(turn);
  cacheCapacity = dnnl::get_primitive_cache_capacity();
  dnnl::set_primitive_cache_capacity(0);
}

LoadTurn::~LoadTurn() { dnnl_set_primitive_cache_capacity(cacheCapacity); }

}  // namespace ns_qim
