/*
 * Answers where the process runs, where the user's folders are and what time it is. Current hands
 * out the real system unless Replace has swapped in another through an atomic pointer. The bundle
 * path starts from the kernel's link to the running executable, which BundleOfExecutable then
 * trims as plain text.
 */
#include "platform/system.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace ns_qim {
namespace {

// Both globals are constant-initialised, so Current already works while static objects elsewhere
// are being constructed.
constinit System real;
constinit std::atomic<System*> replacement{nullptr};

std::string EnvironmentVariable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

System& System::Current() {
  System* system = replacement;
  return system ? *system : real;
}

System* System::Replace(System* system) { return replacement.exchange(system); }

// The process's own link goes dark once its main thread has ended, while the host's other threads
// may go on: then the calling thread's link serves.
std::string System::BundlePath() {
  char executable[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", executable, sizeof executable);
  if (length <= 0) length = readlink("/proc/thread-self/exe", executable, sizeof executable);
  // readlink cuts a long path without an error, so a result that fills the buffer counts as
  // unknown.
  if (length <= 0 || length == sizeof executable) return {};
  return BundleOfExecutable(std::string(executable, length));
}

std::string System::HomeFolder() { return EnvironmentVariable("HOME"); }

std::string System::ApplicationSupportFolder() {
  std::string dataHome = EnvironmentVariable("XDG_DATA_HOME");
  if (!dataHome.empty()) return dataHome;
  const std::string home = HomeFolder();
  return home.empty() ? "" : home + "/.local/share";
}

int64_t System::MicrosecondsSince1970() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(now).count();
}

bool System::IsVersionAtLeast(int /*major*/, int /*minor*/) { return true; }

std::string BundleOfExecutable(const std::string& executable) {
  constexpr std::string_view kInsideBundle = "/Contents/MacOS";
  // "/opt/X/Contents/MacOS/run" becomes "/opt/X/Contents/MacOS" and then "/opt/X"; "/run" leaves
  // nothing, which stands for the root.
  std::string folder = executable.substr(0, executable.rfind('/'));
  if (folder.ends_with(kInsideBundle)) folder.resize(folder.size() - kInsideBundle.size());
  return folder.empty() ? "/" : folder;
}

}  // namespace ns_qim
