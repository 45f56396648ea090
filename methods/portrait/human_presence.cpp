#include "methods/portrait/human_presence.h"

#include <algorithm>
#include <span>

namespace ns_qim {

void HumanPresence::UpdateHumanPresence(float probability) {
  probWindow[updates++ % probWindow.size()] = probability;
  const auto window = std::span(probWindow).first(std::min(updates, probWindow.size()));
  const auto isLow = [](float value) { return value < presenceThreshold; };
  lowConfidence = std::ranges::any_of(window, isLow);
  noHuman = noHuman ? lowConfidence : std::ranges::all_of(window, isLow);
}

}  // namespace ns_qim
