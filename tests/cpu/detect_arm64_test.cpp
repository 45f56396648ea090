/*
 * Compares the detected feature word with the hardware capabilities that Linux reports: two bits
 * are fixed, and CRC32 and dot product support add one each.
 */
#include <gtest/gtest.h>
#include <sys/auxv.h>

#include "cpu/cpu_features.h"

namespace ns_qim::test {
namespace {

TEST(CpuFeatures, FollowsWhatTheKernelReports) {
  const unsigned long capabilities = getauxval(AT_HWCAP);
  EXPECT_EQ(CpuFeatures, 0x20020000u | (capabilities & HWCAP_CRC32 ? 0x40000 : 0) |
                             (capabilities & HWCAP_ASIMDDP ? 0x80000 : 0));
}

}  // namespace
}  // namespace ns_qim::test
