// An ONNX graph through load and one prediction on zero inputs. The feature description is made
// from the graph's own inputs and outputs, so that a load gets past it and into the graph.
#include <onnx/onnx_pb.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "platform/compiled_model.h"

namespace ns_qim::fuzz {
namespace {

// Well below what the description allows: larger inputs only make each run slower.
constexpr int64_t kMaxFeatureElements = int64_t{1} << 20;
constexpr int kMaxRank = 8;

// A shape with positive extents, or nothing.
std::optional<std::vector<int64_t>> ShapeOf(const onnx::ValueInfoProto& value) {
  if (!value.type().has_tensor_type() || !value.type().tensor_type().has_shape()) return {};
  const onnx::TensorShapeProto& shape = value.type().tensor_type().shape();
  if (shape.dim_size() < 1 || shape.dim_size() > kMaxRank) return {};
  std::vector<int64_t> extents;
  int64_t count = 1;
  for (const onnx::TensorShapeProto::Dimension& dimension : shape.dim()) {
    const int64_t extent = dimension.dim_value();
    // Dividing the limit, rather than multiplying the count, leaves nothing to overflow: with a
    // count of 1024 so far, the largest extent accepted is 2^20 / 1024 = 1024. A symbolic or unset
    // dimension reads as 0 and is refused by the first half.
    if (extent < 1 || extent > kMaxFeatureElements / count) return {};
    count *= extent;
    extents.push_back(extent);
  }
  return extents;
}

// Names are written as JSON strings; one that would need escaping is left out.
bool IsPlainName(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    // Where char is signed, bytes from 0x80 up are negative and already fall under the first
    // comparison; the cast catches them where it is unsigned.
    if (c < 0x20 || c == '"' || c == '\\' || static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Builds one side's JSON array, skipping values that cannot be described. An input x of 1 by 3
// becomes {"name":"x","kind":"array","shape":[1,3]}, and a side with nothing left becomes [].
std::string Side(const google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>& values,
                 const onnx::GraphProto& graph) {
  std::string list;
  for (const onnx::ValueInfoProto& value : values) {
    // A graph may list its initializers among its inputs too. They bring their own data, so they
    // are not features for a caller to provide.
    const bool isWeight =
        std::any_of(graph.initializer().begin(), graph.initializer().end(),
                    [&](const auto& weight) { return weight.name() == value.name(); });
    const std::optional<std::vector<int64_t>> shape = ShapeOf(value);
    if (isWeight || !shape || !IsPlainName(value.name())) continue;
    std::string extents;
    for (const int64_t extent : *shape)
      extents += (extents.empty() ? "" : ",") + std::to_string(extent);
    list += (list.empty() ? "" : ",") + std::string("{\"name\":\"") + value.name() +
            "\",\"kind\":\"array\",\"shape\":[" + extents + "]}";
  }
  return "[" + list + "]";
}

std::string DescriptionOf(const onnx::GraphProto& graph) {
  return "{\"inputs\":" + Side(graph.input(), graph) +
         ",\"outputs\":" + Side(graph.output(), graph) + "}";
}

void Write(const std::filesystem::path& file, const void* data, size_t size) {
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  stream.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  Check(stream.good(), "the model's files can be written");
}

// Declared ahead because the exit handler in MakeFolder calls it, while its definition calls
// MakeFolder.
const std::filesystem::path& Folder();

std::filesystem::path* MakeFolder() {
  std::string path = (std::filesystem::temp_directory_path() / "onnx_graph_fuzzer.XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs the string's own buffer, and
  // path holds the real folder afterwards.
  Check(mkdtemp(path.data()) != nullptr, "a temporary folder can be made");
  // atexit takes a plain function, so the lambda captures nothing and finds the folder through
  // Folder().
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(Folder(), ignored);
  });
  return new std::filesystem::path(path);
}

// One folder for the whole process, which each input overwrites. It outlives the statics, for the
// exit handler that removes it.
const std::filesystem::path& Folder() {
  static const std::filesystem::path* folder = MakeFolder();
  return *folder;
}

void Run(CompiledModel& model) {
  const ModelDescription& description = model.Description();
  std::vector<std::vector<float>> zeros;
  std::vector<Feature> features;
  // One zero-filled vector for each input, in the description's order, so that index i below pairs
  // it with its name.
  for (const FeatureDescription& input : description.inputs) zeros.emplace_back(input.Count());
  for (size_t i = 0; i < zeros.size(); ++i) {
    features.push_back({description.inputs[i].name, MultiArray(zeros[i])});
  }
  Check(model.ProvideFeatures(features), "a model takes inputs of its own description");
  const std::optional<std::span<const Feature>> results = model.Predict();
  // A model that loads may still fail to predict. Only a result that is returned is held to the
  // description.
  if (!results) return;
  Check(results->size() == description.outputs.size(), "a prediction gives every output");
  for (size_t i = 0; i < results->size(); ++i) {
    // get_if gives null when the output holds another kind of value, so the check covers the kind
    // as well as the size.
    const auto* values = std::get_if<MultiArray>(&(*results)[i].value);
    Check(values && values->size() == description.outputs[i].Count(),
          "an output has the declared size");
  }
}

}  // namespace
}  // namespace ns_qim::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ns_qim;
  onnx::ModelProto model;
  // ParseFromArray takes its length as an int, so a longer input is turned away before the cast.
  if (size > INT32_MAX || !model.ParseFromArray(data, static_cast<int>(size))) return 0;
  const std::string description = fuzz::DescriptionOf(model.graph());
  // The loader gets the input's own bytes; the parsed model serves only to derive the description.
  fuzz::Write(fuzz::Folder() / "model.espresso.net", data, size);
  fuzz::Write(fuzz::Folder() / "model.espresso.shape", description.data(), description.size());

  const LoadedModel loaded = LoadCompiledModel(fuzz::Folder().string(), std::nullopt);
  fuzz::Check(!loaded.model || !loaded.reportedError, "a load succeeds or fails, not both");
  if (loaded.model) fuzz::Run(*loaded.model);
  return 0;
}
