/*
 * Drives the library as an application would and turns its log into a signal that loads have
 * ended. The callback stores each line and counts the endings under one mutex, and CreateAndWait
 * sleeps until that count reaches its target. Log and count are shared by the whole program, and
 * clearing the log leaves the count alone.
 */
#include "tests/support/host.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace ns_qim::test {
namespace {

std::mutex logMutex;
std::condition_variable loadEnded;
std::vector<std::string> logLines;
int loadsEnded = 0;

void Record(const char* text) {
  const std::string_view line = text;
  const std::lock_guard lock(logMutex);
  if (line.find("=SUC;") != line.npos || line.find("=ERROR;") != line.npos) ++loadsEnded;
  loadEnded.notify_all();
  logLines.emplace_back(line);
}

}  // namespace

Host::Host() {
  ClearLog();
  QimSpecialFeature(QIM_FEATURE_SetLogCallback, reinterpret_cast<void*>(Record), nullptr);
  if (CreateQimInterface(&interface) != kSuccess) throw std::runtime_error("no interface object");
}

Host::~Host() {
  DestroyQimInterface(interface);
  QimSpecialFeature(QIM_FEATURE_SetLogCallback, nullptr, nullptr);
}

ErrorCode Host::CreateAndWait(MethodId id, MethodFlags flags, int loads) const {
  std::unique_lock lock(logMutex);
  // Taken before the call, because a load may end before CreateMethod returns.
  const int target = loadsEnded + loads;
  // Record takes this mutex, so a line logged during CreateMethod would deadlock if it were still
  // held.
  lock.unlock();
  if (const ErrorCode result = interface->CreateMethod(id, flags)) return result;
  lock.lock();
  // The condition is tested before sleeping, so loads that have already ended are not missed.
  const bool ended =
      loadEnded.wait_for(lock, std::chrono::minutes(2), [&] { return loadsEnded >= target; });
  return ended ? kSuccess : kStillLoading;
}

ErrorCode Host::Bind(MethodId id, const std::vector<void*>& pointers) const {
  std::vector<DataItem> items;
  for (void* pointer : pointers) items.push_back({0, pointer});
  return interface->SetMethodIO(id, items.data(), items.size());
}

std::vector<std::string> Host::Log() {
  const std::lock_guard lock(logMutex);
  return logLines;
}

void Host::ClearLog() {
  const std::lock_guard lock(logMutex);
  logLines.clear();
}

// pixelSize is declared before bytes, whose size needs it. A 3 x 2 BGRA image with padding 4 has a
// stride of 16 and 32 bytes.
Image::Image(int32_t width, int32_t height, PixelFormat format, int32_t rowPadding)
    : pixelSize(format == PIXEL_GRAY8 ? 1 : 4), bytes((width * pixelSize + rowPadding) * height) {
  frame.planes[0] = bytes.data();
  frame.width = frame.roiWidth = width;
  frame.height = frame.roiHeight = height;
  frame.strides[0] = width * pixelSize + rowPadding;
  frame.pixelFormat = format;
}

}  // namespace ns_qim::test
