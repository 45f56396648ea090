// Tells the library's own work from OpenCV's. Linking qim::opencv_probe routes the two calls that
// a frame makes of OpenCV through here.
#pragma once

#include <chrono>

namespace ns_qim::test {

// Both are about the calling thread.
bool InsideOpenCv();
std::chrono::nanoseconds TimeInNetworks();

}  // namespace ns_qim::test
