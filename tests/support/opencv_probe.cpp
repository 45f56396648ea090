/*
 * Wraps two OpenCV calls to mark when the calling thread is inside them and to add up the time
 * spent in forward. The state is per thread, so parallel tests do not disturb each other's
 * figures.
 */
#include "tests/support/opencv_probe.h"

namespace ns_qim::test {
namespace {

thread_local bool inside = false;
thread_local std::chrono::nanoseconds timeInNetworks{0};

struct Entered {
  Entered() { inside = true; }
  ~Entered() { inside = false; }
};

}  // namespace

bool InsideOpenCv() { return inside; }

std::chrono::nanoseconds TimeInNetworks() { return timeInNetworks; }

// Net::setInput and Net::forward, under the names that the linker's --wrap gives them.
void RealSetInput(void*, void*, void*, double, void*) asm("__real_" QIM_SET_INPUT);
// The object and reference parameters are passed as pointers, so void* serves for each without
// OpenCV's headers.
void RealForward(void*, void*, void*) asm("__real_" QIM_FORWARD);
void SetInput(void*, void*, void*, double, void*) asm("__wrap_" QIM_SET_INPUT);
void Forward(void*, void*, void*) asm("__wrap_" QIM_FORWARD);

void SetInput(void* net, void* blob, void* name, double scale, void* mean) {
  // Its destructor clears the mark even if OpenCV throws.
  const Entered entered;
  RealSetInput(net, blob, name, scale, mean);
}

void Forward(void* net, void* blobs, void* names) {
  const Entered entered;
  const auto start = std::chrono::steady_clock::now();
  RealForward(net, blobs, names);
  timeInNetworks += std::chrono::steady_clock::now() - start;
}

}  // namespace ns_qim::test
