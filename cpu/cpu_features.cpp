/*
 * Sets the three processor variables at load, with each core count read from the system by name.
 */
#include "cpu/cpu_features.h"

#include <algorithm>

#include "platform/system_query.h"

namespace ns_qim {
namespace {

// A query that fails or reports less than 1 counts as 1.
uint32_t CoreCount(std::string_view name) { return std::max(QuerySystem(name).value_or(0), 1); }

}  // namespace

uint32_t CpuFeatures = 0;
uint32_t PhysicalCpuCount = 1;
uint32_t LogicalCpuCount = 1;

void InitCpuInfo() {
  CpuFeatures = DetectCpuFeatures();
  PhysicalCpuCount = CoreCount("hw.physicalcpu");
  LogicalCpuCount = CoreCount("hw.logicalcpu");
}

}  // namespace ns_qim
