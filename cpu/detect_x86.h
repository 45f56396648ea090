#pragma once

#include <cstdint>

namespace ns_qim {

// The identification instruction, with subleaf 0.
void CpuId(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);

// Reads an extended control register. Faults unless the processor reports OSXSAVE.
void XGetBv(uint32_t index, uint32_t* eax, uint32_t* edx);

// The feature word of the processor that answers these two instructions.
uint32_t IdentifyProcessor(decltype(CpuId)& cpuId, decltype(XGetBv)& xGetBv);

}  // namespace ns_qim
