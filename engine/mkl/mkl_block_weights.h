// Weights of depthwise layers for the engine's own loops over blocks of eight channels.
#pragma once

#include <cstdint>
#include <vector>

namespace ns_qim {

// From row-major {channels, taps} to {blocks, taps, 8}, the channels past `channels` zero.
inline std::vector<float> BlockInterleaved(const float* given, int64_t channels, int64_t taps) {
  constexpr int64_t kBlock = 8;
  const int64_t blocks = (channels + kBlock - 1) / kBlock;
  std::vector<float> values(blocks * taps * kBlock);
  for (int64_t c = 0; c < channels; ++c) {
    for (int64_t t = 0; t < taps; ++t) {
      values[((c / kBlock) * taps + t) * kBlock + c % kBlock] = given[c * taps + t];
    }
  }
  return values;
}

}  // namespace ns_qim
