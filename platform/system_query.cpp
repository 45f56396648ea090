#include "platform/system_query.h"

#include <sys/auxv.h>
#include <unistd.h>

namespace ns_qim {

std::optional<int32_t> QuerySystem(std::string_view name) {
  // sysconf does not tell cores from hardware threads, so both names get the same count.
  if (name == "hw.physicalcpu" || name == "hw.logicalcpu") {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    if (count < 0) return std::nullopt;
    return static_cast<int32_t>(count);
  }
#if defined(__aarch64__)
  const unsigned long capabilities = getauxval(AT_HWCAP);
  if (name == "hw.optional.arm64") return 1;
  if (name == "hw.optional.armv8_crc32") return (capabilities & HWCAP_CRC32) != 0;
  if (name == "hw.optional.arm.FEAT_DotProd") return (capabilities & HWCAP_ASIMDDP) != 0;
#endif
  return std::nullopt;
}

bool IsMainThread() { return gettid() == getpid(); }

}  // namespace ns_qim
