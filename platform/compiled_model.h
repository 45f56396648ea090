// Loading and running compiled models. Nothing here tells which runtime stands behind it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "platform/feature_description.h"
#include "platform/pixel_buffer.h"

namespace ns_qim {

// What a runtime throws for a fault of its own, as opposed to a bad model or a bad input.
class PlatformException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Contiguous floats in the row-major order of their feature's shape.
using MultiArray = std::span<const float>;
// A value of FeatureKind::OTHER.
struct OtherValue {};

// A named value, or with std::monostate a name alone. It owns nothing.
struct Feature {
  std::string_view name;
  std::variant<std::monostate, PixelBuffer*, MultiArray, OtherValue> value;
};

class CompiledModel {
 public:
  virtual ~CompiledModel() = default;

  // Valid for as long as the model lives.
  virtual const ModelDescription& Description() const = 0;

  // Takes one value per input, of its kind and in the order of the description, or returns false.
  // The values must last until Predict has returned.
  virtual bool ProvideFeatures(std::span<const Feature> features) = 0;

  // Runs on the calling thread; nothing on failure. The arrays of a result last until the next
  // call. Its images last as long as the model, and only a prediction that succeeds changes them.
  virtual std::optional<std::span<const Feature>> Predict() = 0;

  // Whether the arrays of a result last as its images do, so that a caller may read them where
  // they lie instead of keeping a copy.
  virtual bool KeepsArrays() const { return false; }
};

enum class ComputeUnits : uint32_t {
  CPU_ONLY = 0,
  CPU_AND_GPU = 1,
  ALL = 2,
  CPU_AND_NEURAL_ENGINE = 3,
};

struct ModelConfiguration {
  std::optional<ComputeUnits> computeUnits;  // Unset leaves the choice to the runtime.
};

struct LoadedModel {
  std::unique_ptr<CompiledModel> model;
  bool reportedError = false;
  std::string errorText;  // Why the model was refused, for the host's log.
};

// Reads the ONNX graph "model.espresso.net" and its feature description "model.espresso.shape". The
// folder is not needed afterwards. Whatever the configuration allows, the model runs on the CPU.
LoadedModel LoadCompiledModel(const std::string& folder,
                              const std::optional<ModelConfiguration>& configuration);

}  // namespace ns_qim
