/*
 * Works out the network one step at a time in double precision: thirteen LSTM stages, then a
 * linear output. Step rewinds a cursor into the weights and NextWeights moves it on, so the order
 * of the calls has to match the order of the weights. The states carry over from step to step, and
 * H and C join them as the last step left them.
 */
#include "tests/graph/descriptors/lipsync_recurrence.h"

#include <algorithm>
#include <utility>

namespace ns_qim::test {

LipsyncRecurrence::LipsyncRecurrence(std::vector<float> weights) : weights(std::move(weights)) {
  for (const size_t width : {16, 32, 64, 64, 64, 64, 64, 64, 64, 64, 64, 32, 16}) {
    states.push_back({Vector(width), Vector(width)});
  }
}

std::vector<float> LipsyncRecurrence::Step(const std::vector<float>& viseme) {
  weightsRead = 0;
  // Later stages start from what the earlier ones held before this step, and those are overwritten
  // first.
  const std::vector<State> old = states;
  Vector x(viseme.size());
  std::ranges::copy(viseme, std::begin(x));

  states[0] = Lstm(x, old[0]);
  states[1] = Lstm(states[0].h, old[1]);
  states[2] = Lstm(states[1].h, old[2]);

  x = states[2].h;
  for (int stage = 3; stage <= 10; ++stage) {
    State initial = old[stage];
    // A stage adds the mean of the old states from stage 2 on to its own: stage 5 adds a third of
    // stages 2, 3 and 4.
    const double count = stage - 2;
    for (int earlier = 2; earlier < stage; ++earlier) {
      initial.h += old[earlier].h / count;
      initial.c += old[earlier].c / count;
    }
    states[stage] = Lstm(x, initial);
    x += states[stage].h;
  }

  states[11] = Lstm(x, {old[11].h + old[1].h, old[11].c + old[1].c});
  states[12] = Lstm(states[11].h + states[1].h, {old[12].h + old[0].h, old[12].c + old[0].c});
  x = states[12].h + states[0].h;

  Vector bs(14);
  for (double& value : bs) value = (NextWeights(16) * x).sum();
  bs += NextWeights(14);
  return {std::begin(bs), std::end(bs)};
}

std::vector<float> LipsyncRecurrence::H() const { return Joined(&State::h); }
std::vector<float> LipsyncRecurrence::C() const { return Joined(&State::c); }

LipsyncRecurrence::Vector LipsyncRecurrence::NextWeights(size_t count) {
  Vector values(count);
  for (double& value : values) value = weights.at(weightsRead++);
  return values;
}

LipsyncRecurrence::State LipsyncRecurrence::Lstm(const Vector& x, const State& initial) {
  const size_t width = initial.h.size();
  Vector gates(4 * width);
  // Weights lie by input element, four gates wide: stage 0 takes (15 + 16 + 1) * 64 = 2048, biases
  // last.
  for (const double value : x) gates += value * NextWeights(4 * width);
  for (const double value : initial.h) gates += value * NextWeights(4 * width);
  gates += NextWeights(4 * width);

  const auto gate = [&](size_t i) -> Vector { return gates[std::slice(i * width, width, 1)]; };
  const auto sigmoid = [](const Vector& v) -> Vector { return 1.0 / (1.0 + std::exp(-v)); };
  const Vector c = sigmoid(gate(1)) * initial.c + sigmoid(gate(0)) * std::tanh(gate(2));
  return {sigmoid(gate(3)) * std::tanh(c), c};
}

std::vector<float> LipsyncRecurrence::Joined(Vector State::*half) const {
  std::vector<float> joined;
  for (const State& state : states) {
    joined.insert(joined.end(), std::begin(state.*half), std::end(state.*half));
  }
  return joined;
}

}  // namespace ns_qim::test
