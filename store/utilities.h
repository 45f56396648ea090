// Small text and file helpers that the store shares with the engine and the loaders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ns_qim {

// The leading decimal number, after any white space and a sign; 0 when there is none. A number
// beyond 64 bits gives the nearest one that fits.
int64_t ParseInt(const std::string& text);

// Empty pieces are kept, so there is always one more piece than there are separators.
std::vector<std::string> SplitString(std::string_view text, char separator);

// 0 when the path cannot be examined.
uint64_t GetFileSize(const std::string& path);

// The result of dlclose.
int CloseLibrary(void* handle);

}  // namespace ns_qim
