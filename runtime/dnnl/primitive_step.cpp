#include "runtime/dnnl/primitive_step.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "dnnl/load_turn.h"

namespace ns_qim::runtime {
namespace {

constexpr size_t kAlignment = 64;

class PrimitiveStep final : public Step {
 public:
  PrimitiveStep(std::unique_ptr<PrimitiveContext> library, std::vector<StepBuilder::Stage> stages,
                std::vector<StepBuilder::OwnedBlock> owned, std::vector<int64_t> inputCounts,
                std::vector<int64_t> outputCounts, size_t scratchBytes)
      : library(std::move(library)),
        stages(std::move(stages)),
        owned(std::move(owned)),
        inputCounts(std::move(inputCounts)),
        outputCounts(std::move(outputCounts)),
        scratchBytes(scratchBytes) {
    size_t most = 0;
    for (const auto& stage : this->stages) most = std::max(most, stage.places.size());
    addresses.resize(most);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    if (!Fits(inputs, inputCounts) || !Fits(outputs, outputCounts) ||
        scratch.size() < scratchBytes) {
      return Spoil(outputs);
    }
    const SingleThreadScope singleThread;
    for (auto& stage : stages) {
      for (size_t i = 0; i < stage.places.size(); ++i) {
        addresses[i] = Address(stage.places[i], inputs, outputs, scratch);
      }
      const std::span<std::byte* const> bound(addresses.data(), stage.places.size());
      if (stage.plain) {
        stage.plain(bound);
        continue;
      }
      for (size_t i = 0; i < bound.size(); ++i) stage.primitive->Bind(i, bound[i]);
      if (stage.primitive->Execute(library->stream) != dnnl_success) {
        return Spoil(outputs);
      }
    }
  }

 private:
  // Absent operands count -1.
  static bool Fits(std::span<const TensorView> views, const std::vector<int64_t>& counts) {
    if (views.size() != counts.size()) return false;
    for (size_t i = 0; i < views.size(); ++i) {
      if (counts[i] < 0) continue;
      if (views[i].Count() != counts[i] || (counts[i] > 0 && !views[i].data)) return false;
    }
    return true;
  }

  std::byte* Address(const Place& place, std::span<const TensorView> inputs,
                     std::span<const TensorView> outputs, std::span<std::byte> scratch) const {
    switch (place.kind) {
      case Place::Kind::INPUT:
        return static_cast<std::byte*>(inputs[place.index].data);
      case Place::Kind::OUTPUT:
        return static_cast<std::byte*>(outputs[place.index].data);
      case Place::Kind::SCRATCH:
        return scratch.data() + place.index;
      case Place::Kind::OWNED:
        return reinterpret_cast<std::byte*>(owned[place.index].get());
    }
    return nullptr;
  }

  // The library fails a primitive that it has accepted only when something is badly wrong. Results
  // that are not numbers at least do not pass for right ones.
  static void Spoil(std::span<const TensorView> outputs) {
    for (const TensorView& output : outputs) {
      if (output.type != DataType::FLOAT || !output.data) continue;
      std::fill_n(output.Data<float>(), output.Count(), std::numeric_limits<float>::quiet_NaN());
    }
  }

  std::unique_ptr<PrimitiveContext> library;
  std::vector<StepBuilder::Stage> stages;
  std::vector<StepBuilder::OwnedBlock> owned;
  std::vector<int64_t> inputCounts;
  std::vector<int64_t> outputCounts;
  size_t scratchBytes;
  std::vector<std::byte*> addresses;
};

}  // namespace

const dnnl::engine& SharedEngine() {
  // Never destroyed: steps of models that a host keeps until exit hold it.
  static const dnnl::engine* const engine = [] {
    dnnl::set_jit_dump(0);
    return new dnnl::engine(dnnl::engine::kind::cpu, 0);
  }();
  return *engine;
}

Desc OperandDesc(const Shape& shape, Layout layout) {
  const Dims dims = shape.empty() ? Dims{1} : Dims(shape.begin(), shape.end());
  RequireShape(dims.size() <= DNNL_MAX_NDIMS, "a shape has too many dimensions");
  ns_qim::ElementCount(dims);  // Refuses empty and oversized tensors.
  // Strides from the innermost axis outwards, in the order in which the axes lie.
  std::vector<size_t> order(dims.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (layout == Layout::CHANNELS_LAST && dims.size() >= 3) {
    std::rotate(order.begin() + 1, order.begin() + 2, order.end());
  }
  Dims strides(dims.size());
  int64_t stride = 1;
  for (size_t i = order.size(); i-- > 0;) {
    strides[order[i]] = stride;
    stride *= dims[order[i]];
  }
  return {dims, dnnl::memory::data_type::f32, strides};
}

StepBuilder::StepBuilder() : library(std::make_unique<PrimitiveContext>(SharedEngine())) {}

Place StepBuilder::Scratch(size_t bytes) {
  const Place place{Place::Kind::SCRATCH, scratchBytes};
  scratchBytes += (bytes + kAlignment - 1) / kAlignment * kAlignment;
  return place;
}

Place StepBuilder::Owned(size_t floats) {
  float* block = static_cast<float*>(
      ::operator new[](std::max<size_t>(floats, 1) * sizeof(float), std::align_val_t{kAlignment}));
  owned.emplace_back(block);
  std::fill_n(block, floats, 0.0f);
  return {Place::Kind::OWNED, owned.size() - 1};
}

float* StepBuilder::OwnedData(Place place) { return owned[place.index].get(); }

Place StepBuilder::OwnedCopy(const Desc& given, const float* values, const Desc& expected) {
  const Place place = Owned(expected.get_size() / sizeof(float));
  library->Convert(given, values, expected, OwnedData(place));
  return place;
}

void StepBuilder::Add(const dnnl::primitive_desc_base& descriptor, const Arguments& arguments) {
  Arguments all = arguments;
  if (const Desc scratch = descriptor.scratchpad_desc(); scratch.get_size() > 0) {
    all.emplace_back(DNNL_ARG_SCRATCHPAD, Scratch(scratch.get_size()));
  }
  BoundPrimitive::Arguments descs;
  Stage stage;
  for (const auto& [role, place] : all) {
    descs.emplace_back(role, descriptor.query_md(dnnl::query::exec_arg_md, role));
    stage.places.push_back(place);
  }
  stage.primitive.emplace(descriptor, descs, library->engine);
  stages.push_back(std::move(stage));
}

void StepBuilder::AddPlain(std::vector<Place> places, PlainStage stage) {
  stages.push_back(
      {.primitive = std::nullopt, .plain = std::move(stage), .places = std::move(places)});
}

std::unique_ptr<Step> StepBuilder::Build(PrepareContext& context) {
  std::vector<int64_t> inputCounts;
  for (size_t i = 0; i < context.InputCount(); ++i) {
    inputCounts.push_back(context.HasInput(i) ? ElementCount(context.Input(i).shape) : -1);
  }
  std::vector<int64_t> outputCounts;
  for (size_t i = 0; i < context.OutputCount(); ++i) {
    outputCounts.push_back(ElementCount(context.DeclaredShape(i)));
  }
  return Build(context, std::move(inputCounts), std::move(outputCounts));
}

std::unique_ptr<Step> StepBuilder::Build(PrepareContext& context, std::vector<int64_t> inputCounts,
                                         std::vector<int64_t> outputCounts) {
  context.RequestScratch(scratchBytes);
  return std::make_unique<PrimitiveStep>(std::move(library), std::move(stages), std::move(owned),
                                         std::move(inputCounts), std::move(outputCounts),
                                         scratchBytes);
}

std::unique_ptr<Step> ClaimWithLibrary(PrepareContext& context,
                                       std::unique_ptr<Step> (*claim)(PrepareContext&)) {
  try {
    const SingleThreadScope singleThread;
    const LoadTurn turn;
    return claim(context);
  } catch (const dnnl::error&) {
    return nullptr;
  } catch (const std::runtime_error&) {
    // Unsupported as well: what the plain operator accepted, it runs.
    return nullptr;
  }
}

}  // namespace ns_qim::runtime
