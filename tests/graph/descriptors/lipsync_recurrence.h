#pragma once

#include <cstddef>
#include <valarray>
#include <vector>

namespace ns_qim::test {

// The lip-sync network as plain equations, with no graph: it reads a weights file by itself and
// carries its own state, from zeros.
class LipsyncRecurrence {
 public:
  explicit LipsyncRecurrence(std::vector<float> weights);

  // From 15 visemes to 14 blend shapes.
  std::vector<float> Step(const std::vector<float>& viseme);

  // The stages' states side by side.
  std::vector<float> H() const;
  std::vector<float> C() const;

 private:
  using Vector = std::valarray<double>;
  struct State {
    Vector h, c;
  };

  Vector NextWeights(size_t count);
  State Lstm(const Vector& x, const State& initial);
  std::vector<float> Joined(Vector State::*half) const;

  std::vector<float> weights;
  size_t weightsRead = 0;
  std::vector<State> states;
};

}  // namespace ns_qim::test
