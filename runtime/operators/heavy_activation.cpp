/*
 * Turns the activation names and parameters of a recurrent node into a flat list of Activation
 * values, and applies one such value to a run of floats in place. ReadActivations settles the
 * choice while the node is prepared: it picks the names, looks each up in a table through Find,
 * and lets Distribute lay the node's alphas and betas over the table's defaults. Activate then
 * needs no lookup, just a switch on the kind.
 */
#include "runtime/operators/heavy_activation.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "runtime/operators/activation_functions.h"

namespace ns_qim::runtime {
namespace {

// Names must be stored in lower case, because Find folds the node's spelling before it compares.
struct ActivationRow {
  std::string_view name;
  ActivationKind kind;
  bool takesAlpha, takesBeta;
  float alpha, beta;  // Values where the node gives none.
};

constexpr ActivationRow kActivations[] = {
    {"relu", ActivationKind::RELU, false, false, 0, 0},
    {"tanh", ActivationKind::TANH, false, false, 0, 0},
    {"sigmoid", ActivationKind::SIGMOID, false, false, 0, 0},
    {"affine", ActivationKind::AFFINE, true, true, 1, 0},
    {"leakyrelu", ActivationKind::LEAKY_RELU, true, false, 0.01f, 0},
    {"thresholdedrelu", ActivationKind::THRESHOLDED_RELU, true, false, 1, 0},
    {"scaledtanh", ActivationKind::SCALED_TANH, true, true, 1, 1},
    {"hardsigmoid", ActivationKind::HARD_SIGMOID, true, true, 0.2f, 0.5f},
    {"elu", ActivationKind::ELU, true, false, 1, 0},
    {"softsign", ActivationKind::SOFTSIGN, false, false, 0, 0},
    {"softplus", ActivationKind::SOFTPLUS, false, false, 0, 0},
};

// The reference is to a row of the constant table, so ReadActivations can keep its address after
// the call.
const ActivationRow& Find(std::string_view name) {
  std::string lower(name);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const ActivationRow& row : kActivations) {
    if (row.name == lower) return row;
  }
  PrepareContext::Refuse("activation '" + std::string(name) + "' is not supported");
}

// Hands the values of activation_alpha (or _beta) to the functions that take one: a list with one
// value per such function is read in order, one with a value per function by position. Any other
// length is refused.
std::vector<float> Distribute(std::span<const float> values, std::span<const ActivationRow*> rows,
                              bool alpha, std::string_view attribute) {
  std::vector<float> out;
  std::vector<size_t> takers;
  for (size_t i = 0; i < rows.size(); ++i) {
    out.push_back(alpha ? rows[i]->alpha : rows[i]->beta);
    if (alpha ? rows[i]->takesAlpha : rows[i]->takesBeta) takers.push_back(i);
  }
  // With no list from the node, the table's defaults stand for every function.
  if (values.empty()) return out;
  const bool byPosition = values.size() == rows.size();
  if (!byPosition && values.size() != takers.size()) {
    PrepareContext::Refuse(std::string(attribute) + " has " + std::to_string(values.size()) +
                           " values for " + std::to_string(takers.size()) + " functions");
  }
  // For affine, tanh, leakyrelu and alphas, takers is {0, 2}. Two values {5, 6} are read in order
  // and give out[0] = 5, out[2] = 6; three values {5, 6, 7} are read by position and give out[0] =
  // 5, out[2] = 7, the 6 being ignored since tanh takes no alpha.
  for (size_t t = 0; t < takers.size(); ++t) {
    out[takers[t]] = values[byPosition ? takers[t] : t];
  }
  return out;
}

}  // namespace

std::vector<Activation> ReadActivations(const PrepareContext& context,
                                        std::span<const std::string_view> defaults,
                                        int64_t directions) {
  std::vector<std::string> names;
  if (const Attribute* given = context.FindAttribute("activations")) {
    if (given->kind != Attribute::Kind::STRINGS) context.Refuse("activations are not strings");
    names = given->strings;
  } else {
    // The defaults describe one direction, so three of them and two directions give six names,
    // direction after direction.
    for (int64_t d = 0; d < directions; ++d)
      names.insert(names.end(), defaults.begin(), defaults.end());
  }
  // A node's own list must have exactly this length too, so that a direction's functions can be
  // found at a fixed offset in the result.
  if (names.size() != defaults.size() * static_cast<size_t>(directions)) {
    context.Refuse("activations name " + std::to_string(names.size()) + " functions for " +
                   std::to_string(defaults.size() * static_cast<size_t>(directions)));
  }
  std::vector<const ActivationRow*> rows;
  rows.reserve(names.size());
  for (const std::string& name : names) rows.push_back(&Find(name));
  const std::vector<float> alphas =
      Distribute(context.Floats("activation_alpha"), rows, true, "activation_alpha");
  const std::vector<float> betas =
      Distribute(context.Floats("activation_beta"), rows, false, "activation_beta");
  std::vector<Activation> activations;
  for (size_t i = 0; i < rows.size(); ++i) {
    activations.push_back({rows[i]->kind, alphas[i], betas[i]});
  }
  return activations;
}

void Activate(const Activation& activation, float clip, float* values, int64_t count) {
  // A clip of zero or less means no bound. The bound applies to the inputs, so an unbounded
  // function such as affine can still give results beyond clip.
  if (clip > 0) {
    for (int64_t i = 0; i < count; ++i) values[i] = std::clamp(values[i], -clip, clip);
  }
  const float a = activation.alpha;
  const float b = activation.beta;
  const auto each = [&](auto function) {
    for (int64_t i = 0; i < count; ++i) values[i] = function(values[i]);
  };
  switch (activation.kind) {
    case ActivationKind::RELU:
      return each([](float x) { return std::max(x, 0.0f); });
    case ActivationKind::TANH:
      return each(HyperbolicTangent);
    case ActivationKind::SIGMOID:
      return each(LogisticSigmoid);
    case ActivationKind::AFFINE:
      return each([=](float x) { return a * x + b; });
    case ActivationKind::LEAKY_RELU:
      return each([=](float x) { return x < 0 ? a * x : x; });
    case ActivationKind::THRESHOLDED_RELU:
      return each([=](float x) { return x > a ? x : 0.0f; });
    case ActivationKind::SCALED_TANH:
      return each([=](float x) { return a * HyperbolicTangent(b * x); });
    case ActivationKind::HARD_SIGMOID:
      return each([=](float x) { return std::clamp(a * x + b, 0.0f, 1.0f); });
    case ActivationKind::ELU:
      // expm1 keeps the precision that exp(x) - 1 would lose for x near zero.
      return each([=](float x) { return x < 0 ? a * std::expm1(x) : x; });
    case ActivationKind::SOFTSIGN:
      return each([](float x) { return x / (1 + std::fabs(x)); });
    case ActivationKind::SOFTPLUS:
      // Both branches equal log(1 + exp(x)), but the exponent is never positive, so it cannot
      // overflow: at x = 100, exp(x) exceeds the float range, while the first branch gives 100 +
      // log1p(exp(-100)), which is 100.
      return each(
          [](float x) { return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); });
  }
}

}  // namespace ns_qim::runtime
