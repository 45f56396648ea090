#include "runtime/dnnl/primitive_step.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>

#include "dnnl/load_turn.h"
#include "runtime/large_pages.h"

namespace ns_qim::runtime {
namespace {

constexpr size_t kAlignment = 64;

// A step's stream and context, and each primitive's memory objects and share of its code: a chain
// of 65,536 one-primitive steps took 5.8 KB more per step than the same chain of plain steps.
constexpr int64_t kStepStructureBytes = 2048;
constexpr int64_t kPrimitiveStructureBytes = 4096;

// Converted weights of several megabytes, such as a large recurrent layer's or a transformer's
// projections, took most of their load in faults of 4 KB pages as they were first written. A
// block of at least 2 MB starts on a 2 MB boundary, so that all of its 2 MB pages are whole ones
// that the system may map as large pages (ReadyToWrite asks it to); smaller blocks keep the
// alignment the library asks for.
float* AllocateBlock(size_t floats) {
  constexpr size_t kLargePage = size_t{2} << 20;
  const size_t bytes = std::max<size_t>(floats, 1) * sizeof(float);
  const size_t alignment = bytes >= kLargePage ? kLargePage : kAlignment;
  void* block = std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment);
  if (!block) throw std::bad_alloc();
  return static_cast<float*>(block);
}

void Spoil(std::span<const TensorView> outputs) {
  ReportFailedRun();
  // Should a caller read them anyway, results that are not numbers do not pass for right ones.
  for (const TensorView& output : outputs) {
    if (output.type != DataType::FLOAT || !output.data) continue;
    std::fill_n(output.Data<float>(), output.Count(), std::numeric_limits<float>::quiet_NaN());
  }
}

class DnnlPrimitiveStep final : public Step {
 public:
  DnnlPrimitiveStep(std::vector<StepBuilder::Stage> stages, std::vector<size_t> ownedFloats,
                    std::vector<StepBuilder::Conversion> conversions,
                    std::vector<StepBuilder::Filling> fillings, std::vector<int64_t> inputCounts,
                    std::vector<int64_t> outputCounts, std::vector<bool> spared,
                    size_t scratchBytes)
      : stages(std::move(stages)),
        ownedFloats(std::move(ownedFloats)),
        conversions(std::move(conversions)),
        fillings(std::move(fillings)),
        inputCounts(std::move(inputCounts)),
        outputCounts(std::move(outputCounts)),
        spared(std::move(spared)),
        scratchBytes(scratchBytes) {
    this->spared.resize(this->outputCounts.size());
    size_t most = 0;
    for (const auto& stage : this->stages) most = std::max(most, stage.places.size());
    addresses.resize(most);
  }

  void Finish(std::span<const Shape> /*inputs*/, std::span<const Shape> /*outputs*/) override {
    if (!library) FinishWithLibrary([this] { Create(); });
    // An operand that no stage reads, such as weights that are converted, may be handed empty.
    for (size_t i = 0; i < inputCounts.size(); ++i) {
      if (!ReadsAtRun(i)) inputCounts[i] = -1;
    }
  }

  bool ReadsAtRun(size_t input) const override {
    return std::ranges::any_of(stages, [input](const StepBuilder::Stage& stage) {
      return std::ranges::any_of(stage.places, [input](const Place& place) {
        return place.kind == Place::Kind::INPUT && place.index == input;
      });
    });
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    if (!library || !Fits(inputs, inputCounts, {}) || !Fits(outputs, outputCounts, spared) ||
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
      if (stage.primitive->Execute(library->stream) != dnnl_success) return Spoil(outputs);
    }
  }

 private:
  // The primitives now, and the constants in their layouts once the blocks that hold them are
  // placed: with the other steps' blocks where the load's program pools them.
  void Create() {
    auto created = std::make_unique<PrimitiveContext>(SharedEngine());
    for (StepBuilder::Stage& stage : stages) {
      if (stage.descriptor)
        stage.primitive.emplace(*stage.descriptor, stage.descs, created->engine);
      stage.descriptor.reset();  // The primitive keeps what it needs of it.
    }
    library = std::move(created);
    std::vector<size_t> bytes;
    for (const size_t floats : ownedFloats)
      bytes.push_back(std::max<size_t>(floats, 1) * sizeof(float));
    if (BlockPool* pool = CurrentBlockPool()) {
      pool->Ask(std::move(bytes), [this](std::span<std::byte* const> blocks,
                                         const std::shared_ptr<const void>& keep) {
        pooled = keep;
        FinishWithLibrary([&] { Write(blocks, true); });
      });
      return;
    }
    // Room first, so that a block is held as soon as it is allocated.
    owned.reserve(ownedFloats.size());
    std::vector<std::byte*> blocks;
    for (const size_t block : bytes) {
      float* allocated = AllocateBlock(block / sizeof(float));
      owned.emplace_back(allocated);
      ReadyToWrite(allocated, block);
      blocks.push_back(reinterpret_cast<std::byte*>(allocated));
    }
    Write(blocks, false);
  }

  // Converts and fills the step's constants into its blocks, which are zeros already when
  // `zeroed` says so.
  void Write(std::span<std::byte* const> blocks, bool zeroed) {
    for (std::byte* block : blocks) addressesOwned.push_back(reinterpret_cast<float*>(block));
    std::vector<bool> filled(ownedFloats.size());
    for (const StepBuilder::Filling& filling : fillings) filled[filling.block] = true;
    // A fill writes its block whole; zeroing it first would write it twice.
    for (size_t i = 0; i < ownedFloats.size() && !zeroed; ++i) {
      if (!filled[i]) std::fill_n(addressesOwned[i], ownedFloats[i], 0.0f);
    }
    for (const StepBuilder::Conversion& conversion : conversions) {
      library->Convert(conversion.given, conversion.values.Data(), conversion.expected,
                       addressesOwned[conversion.block] + conversion.offset);
    }
    for (const StepBuilder::Filling& filling : fillings) {
      filling.fill({addressesOwned[filling.block], ownedFloats[filling.block]});
    }
    conversions.clear();
    fillings.clear();
  }

  // Absent operands count -1; a spared one may have no memory.
  static bool Fits(std::span<const TensorView> views, const std::vector<int64_t>& counts,
                   const std::vector<bool>& spared) {
    if (views.size() != counts.size()) return false;
    for (size_t i = 0; i < views.size(); ++i) {
      if (counts[i] < 0 || (!views[i].data && i < spared.size() && spared[i])) continue;
      if (views[i].Count() != counts[i] || (counts[i] > 0 && !views[i].data)) return false;
    }
    return true;
  }

  std::byte* Address(const Place& place, std::span<const TensorView> inputs,
                     std::span<const TensorView> outputs, std::span<std::byte> scratch) const {
    switch (place.kind) {
      case Place::Kind::INPUT:
        return static_cast<std::byte*>(inputs[place.index].data) + place.offset;
      case Place::Kind::OUTPUT:
        if (!outputs[place.index].data && place.spare) return scratch.data() + *place.spare;
        return static_cast<std::byte*>(outputs[place.index].data) + place.offset;
      case Place::Kind::SCRATCH:
        return scratch.data() + place.index;
      case Place::Kind::OWNED:
        return reinterpret_cast<std::byte*>(addressesOwned[place.index]) + place.offset;
    }
    return nullptr;
  }

  std::unique_ptr<PrimitiveContext> library;  // Once finished.
  std::vector<StepBuilder::Stage> stages;
  std::vector<size_t> ownedFloats;
  // The owned blocks: in the load's pool, or of the step's own.
  std::shared_ptr<const void> pooled;
  std::vector<StepBuilder::OwnedBlock> owned;
  std::vector<float*> addressesOwned;
  std::vector<StepBuilder::Conversion> conversions;
  std::vector<StepBuilder::Filling> fillings;
  std::vector<int64_t> inputCounts;
  std::vector<int64_t> outputCounts;
  std::vector<bool> spared;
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
  ns_qim::DimsElementCount(dims);  // Refuses empty and oversized tensors.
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

StepBuilder::StepBuilder() = default;

Place StepBuilder::Scratch(size_t bytes) {
  const Place place{Place::Kind::SCRATCH, scratchBytes, 0, std::nullopt};
  scratchBytes += (bytes + kAlignment - 1) / kAlignment * kAlignment;
  return place;
}

Place StepBuilder::SparedOutput(size_t index, size_t offset, size_t bytes) {
  if (spared.size() <= index) spared.resize(index + 1);
  spared[index] = true;
  return {Place::Kind::OUTPUT, index, offset, Scratch(bytes).index};
}

Place StepBuilder::Owned(size_t floats) {
  ownedFloats.push_back(floats);
  return {Place::Kind::OWNED, ownedFloats.size() - 1, 0, std::nullopt};
}

Place StepBuilder::Converted(const Desc& given, Floats values, const Desc& expected) {
  const Place place = Owned(expected.get_size() / sizeof(float));
  conversions.push_back({given, std::move(values), expected, place.index});
  return place;
}

Place StepBuilder::Filled(size_t floats, Fill fill) {
  const Place place = Owned(floats);
  fillings.push_back({std::move(fill), place.index});
  return place;
}

void StepBuilder::ConvertInto(const Place& into, const Desc& given, Floats values,
                              const Desc& expected) {
  conversions.push_back(
      {given, std::move(values), expected, into.index, into.offset / sizeof(float)});
}

void StepBuilder::Add(const dnnl::primitive_desc_base& descriptor, const Arguments& arguments) {
  Arguments all = arguments;
  if (const Desc scratch = descriptor.scratchpad_desc(); scratch.get_size() > 0) {
    all.emplace_back(DNNL_ARG_SCRATCHPAD, Scratch(scratch.get_size()));
  }
  Stage stage;
  stage.descriptor = descriptor;
  for (const auto& [role, place] : all) {
    stage.descs.emplace_back(role, descriptor.query_md(dnnl::query::exec_arg_md, role));
    stage.places.push_back(place);
  }
  stages.push_back(std::move(stage));
}

void StepBuilder::AddPlain(std::vector<Place> places, PlainStage stage) {
  stages.push_back({.descriptor = std::nullopt,
                    .descs = {},
                    .primitive = std::nullopt,
                    .plain = std::move(stage),
                    .places = std::move(places)});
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

int64_t StepBuilder::HeldBytes() const {
  int64_t bytes = kStepStructureBytes;
  for (const size_t floats : ownedFloats) {
    const size_t block = std::max<size_t>(floats, 1) * sizeof(float);
    bytes += static_cast<int64_t>((block + kAlignment - 1) / kAlignment * kAlignment);
  }
  for (const Stage& stage : stages) {
    if (stage.descriptor) bytes += kPrimitiveStructureBytes;
  }
  return bytes;
}

std::unique_ptr<Step> StepBuilder::Build(PrepareContext& context, std::vector<int64_t> inputCounts,
                                         std::vector<int64_t> outputCounts) {
  context.RequestScratch(scratchBytes);
  context.HoldBytes(HeldBytes());
  return Build(std::move(inputCounts), std::move(outputCounts));
}

std::unique_ptr<Step> StepBuilder::Build(std::vector<int64_t> inputCounts,
                                         std::vector<int64_t> outputCounts) {
  return std::make_unique<DnnlPrimitiveStep>(
      std::move(stages), std::move(ownedFloats), std::move(conversions), std::move(fillings),
      std::move(inputCounts), std::move(outputCounts), std::move(spared), scratchBytes);
}

void RequireFastKernel(const dnnl::primitive_desc_base& descriptor) {
  if (!descriptor || std::string_view(descriptor.impl_info_str()).starts_with("ref")) {
    PrepareContext::Refuse("oneDNN has no fast kernel for it");
  }
}

std::unique_ptr<Step> SinglePrimitiveStep(PrepareContext& context,
                                          const dnnl::primitive_desc_base& descriptor,
                                          std::optional<Layout> layout) {
  RequireFastKernel(descriptor);
  StepBuilder builder;
  builder.Add(descriptor, {{DNNL_ARG_SRC, InputPlace(0)}, {DNNL_ARG_DST, OutputPlace(0)}});
  if (layout) {
    context.SetInputLayout(0, *layout);
    context.SetOutputLayout(0, *layout);
  }
  return builder.Build(context);
}

bool OnOnePixel(const Shape& result) {
  return result.size() >= 3 &&
         std::all_of(result.begin() + 2, result.end(), [](int64_t extent) { return extent == 1; });
}

bool TooFewForAPrimitive(const Shape& result) {
  return ElementCount(result) < kFewestElementsForAPrimitive;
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

void FinishWithLibrary(const std::function<void()>& finish) {
  try {
    const SingleThreadScope singleThread;
    const LoadTurn turn;
    finish();
  } catch (const dnnl::error&) {
    throw std::bad_alloc();
  } catch (const std::runtime_error&) {
    throw std::bad_alloc();
  }
}

}  // namespace ns_qim::runtime
