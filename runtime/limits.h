// What a compiled model may cost. Far above what runs at 30 frames a second, these keep a damaged
// or hostile file from taking the host's memory or time; a model beyond one is refused at load.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ns_qim::runtime {

constexpr int kMaxRank = 8;
constexpr int64_t kMaxTensorBytes = int64_t{100} << 20;
constexpr int64_t kMaxTensorElements = kMaxTensorBytes / 4;
// Constants, folded values, the arena of a run and its scratch together.
constexpr int64_t kMaxModelBytes = int64_t{1} << 30;
// Units of work (see runtime/work_prices.h: about a multiply-add each) in one run, and in the
// folding of constants at load.
constexpr int64_t kMaxWorkPerRun = int64_t{1} << 36;
constexpr int64_t kMaxWorkAtLoad = int64_t{1} << 34;
constexpr int kMaxNodes = 1 << 16;

// A limit that is a power of two as messages write it, "2^36", so that a refusal always shows
// the limit in force.
inline std::string PowerOfTwoText(int64_t power) {
  return "2^" + std::to_string(std::countr_zero(static_cast<uint64_t>(power)));
}

// The reason given for a model that would hold more memory than kMaxModelBytes.
inline std::string ModelBytesRefusal() {
  return "the model would hold more than " + std::to_string(kMaxModelBytes >> 20) + " MiB";
}

// The same for a file whose parse and import would take more memory than that.
inline std::string LoadBytesRefusal() {
  return "loading the model would take more than " + std::to_string(kMaxModelBytes >> 20) + " MiB";
}

}  // namespace ns_qim::runtime
