#pragma once

#include <array>
#include <cstddef>

namespace ns_qim {

// Watches the last six person probabilities of the base network.
class HumanPresence {
 public:
  void UpdateHumanPresence(float probability);

  // Some probability in the window is low.
  bool LowConfidence() const { return lowConfidence; }
  // Set once the whole window is low, and cleared only once none of it is.
  bool NoHuman() const { return noHuman; }

 private:
  static constexpr float presenceThreshold = 0.25f;

  std::array<float, 6> probWindow{};  // A ring.
  size_t updates = 0;
  bool lowConfidence = false;
  bool noHuman = false;
};

}  // namespace ns_qim
