#include "store/utilities.h"

#include <dlfcn.h>

#include <cstdlib>

#include "platform/system.h"

namespace ns_qim {

int64_t ParseInt(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

std::vector<std::string> SplitString(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (;;) {
    const size_t end = text.find(separator);
    pieces.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

uint64_t GetFileSize(const std::string& path) { return System::Current().SizeOf(path); }

int CloseLibrary(void* handle) { return dlclose(handle); }

}  // namespace ns_qim
