// Pad in its constant, reflect, edge and wrap modes. Negative pads crop: an axis is first cut by
// its negative pads and then grown by its positive ones, so reflection and edges are those of the
// cropped values.
#include <algorithm>
#include <cstring>
#include <string>

#include "runtime/operators/structural.h"

namespace ns_qim::runtime::structural {
namespace {

// At load, pads are brought into one form, all begins followed by all ends, and each axis becomes
// a table that maps output positions to input positions. The mode matters only while the tables
// are built; at run time PadStep walks the axes recursively, following the tables and filling
// where an entry is -1. Tables index the uncropped input, so the input strides must be those of
// its full shape. The output extents computed from the pads must equal the table lengths, since
// the strides of the output come from the former and the loops from the latter.
enum class PadMode : uint8_t { CONSTANT, REFLECT, EDGE, WRAP };

// Where each output position of one axis reads the input: an index, or -1 for the constant.
// Positions [before, before + kept) read the contiguous run from `first`.
struct PadAxis {
  int64_t before = 0;
  int64_t kept = 0;
  int64_t first = 0;
  // One entry per output position, so the size of this table is the output extent of the axis.
  std::vector<int64_t> sources;
};

// Folds a position back and forth without repeating the edge values. With an extent of 4 the
// period is 6: -1 becomes 5 and then 1, and 4 becomes 2. Padding longer than the input keeps
// bouncing.
int64_t Reflect(int64_t position, int64_t extent) {
  // The period would be zero, and the modulo below would divide by it.
  if (extent == 1) return 0;
  const int64_t period = 2 * (extent - 1);
  int64_t folded = position % period;
  if (folded < 0) folded += period;
  return folded < extent ? folded : period - folded;
}

// An extent of 5 with begin -1 and end 2 in reflect mode gives first 1, kept 4, before 0 and size
// 6. The sources are 1, 2, 3, 4, 3, 2, so the dropped element 0 does not reappear.
PadAxis MakeAxis(int64_t extent, int64_t begin, int64_t end, PadMode mode) {
  PadAxis axis;
  axis.first = std::max<int64_t>(0, -begin);
  axis.kept = extent - axis.first - std::max<int64_t>(0, -end);
  axis.before = std::max<int64_t>(0, begin);
  if (axis.kept < 0) PrepareContext::Refuse("pads crop more than the extent");
  const int64_t size = axis.before + axis.kept + std::max<int64_t>(0, end);
  // With nothing kept, wrap would divide by zero and edge would clamp to a range whose upper bound
  // is -1. Constant padding needs no source and stays allowed.
  if (axis.kept == 0 && size > 0 && mode != PadMode::CONSTANT) {
    PrepareContext::Refuse("an empty axis cannot be padded by reflection, edge or wrap");
  }
  axis.sources.resize(static_cast<size_t>(size));
  for (int64_t o = 0; o < size; ++o) {
    const int64_t inside = o - axis.before;
    int64_t source = -1;
    if (inside >= 0 && inside < axis.kept) {
      source = inside;
    } else if (mode == PadMode::EDGE) {
      source = std::clamp<int64_t>(inside, 0, axis.kept - 1);
    } else if (mode == PadMode::REFLECT) {
      source = Reflect(inside, axis.kept);
    } else if (mode == PadMode::WRAP) {
      // The remainder of a negative position is negative in C++, so it is shifted and reduced
      // again: -1 with 4 kept gives 3.
      source = (inside % axis.kept + axis.kept) % axis.kept;
    }
    // Sources so far count from the start of the kept run; adding first turns them into positions
    // of the uncropped input.
    axis.sources[static_cast<size_t>(o)] = source < 0 ? -1 : axis.first + source;
  }
  return axis;
}

template <class Word>
void Fill(std::byte* output, int64_t count, const std::byte* value) {
  for (int64_t i = 0; i < count; ++i) std::memcpy(output + i * sizeof(Word), value, sizeof(Word));
}

class PadStep final : public Step {
 public:
  PadStep(size_t elementSize, std::vector<PadAxis> axes, Shape inputStrides, Shape outputStrides,
          const std::byte* value)
      : elementSize_(elementSize),
        axes_(std::move(axes)),
        inputStrides_(std::move(inputStrides)),
        outputStrides_(std::move(outputStrides)) {
    // The bytes are copied because the caller's buffer is a local array. An element must fit in
    // the 8 bytes of value_.
    std::memcpy(value_, value, elementSize);
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    // The padding value may be computed by the graph; it is read at each run.
    std::byte value[8];
    std::memcpy(value, value_, sizeof(value));
    // A value known at load stays as the fallback; a present third input with exactly one element
    // overrides it for this run only.
    if (inputs.size() > 2 && inputs[2].data && inputs[2].Count() == 1) {
      std::memcpy(value, inputs[2].data, elementSize_);
    }
    Walk(0, inputs[0].Data<const std::byte>(), outputs[0].Data<std::byte>(), value);
  }

 private:
  void FillElements(std::byte* output, int64_t count, const std::byte* value) const {
    switch (elementSize_) {
      case 1:
        std::memset(output, static_cast<int>(value[0]), static_cast<size_t>(count));
        break;
      case 2:
        Fill<uint16_t>(output, count, value);
        break;
      case 4:
        Fill<uint32_t>(output, count, value);
        break;
      default:
        Fill<uint64_t>(output, count, value);
        break;
    }
  }

  // Strides count elements, so offsets are multiplied by the element size. There must be at least
  // one axis; PreparePad answers a scalar with an alias before it builds a step.
  void Walk(size_t d, const std::byte* input, std::byte* output, const std::byte* value) const {
    const auto size = static_cast<int64_t>(elementSize_);
    const PadAxis& axis = axes_[d];
    const auto extent = static_cast<int64_t>(axis.sources.size());
    if (d + 1 < axes_.size()) {
      for (int64_t o = 0; o < extent; ++o) {
        std::byte* block = output + o * outputStrides_[d] * size;
        const int64_t source = axis.sources[static_cast<size_t>(o)];
        if (source < 0) {
          // A position outside an outer axis is constant over all inner axes, so the whole block
          // is filled without recursing.
          FillElements(block, outputStrides_[d], value);
        } else {
          Walk(d + 1, input + source * inputStrides_[d] * size, block, value);
        }
      }
      return;
    }
    // The last axis: the kept run in one copy, the padding around it element by element.
    if (axis.kept > 0) {
      std::memcpy(output + axis.before * size, input + axis.first * size,
                  static_cast<size_t>(axis.kept * size));
    }
    for (int64_t o = 0; o < extent; ++o) {
      // Jumps over the run already copied. With 2 before, 3 kept and an extent of 6, o takes 0, 1
      // and then 5. Without padding at the end the jump lands on the extent, hence the second
      // bounds test.
      if (o == axis.before) o += axis.kept;
      if (o >= extent) break;
      const int64_t source = axis.sources[static_cast<size_t>(o)];
      if (source < 0) {
        FillElements(output + o * size, 1, value);
      } else {
        std::memcpy(output + o * size, input + source * size, elementSize_);
      }
    }
  }

  size_t elementSize_;
  std::vector<PadAxis> axes_;
  Shape inputStrides_;
  Shape outputStrides_;
  std::byte value_[8] = {};
};

PadMode ModeOf(const PrepareContext& context, const std::string& name) {
  if (name == "constant") return PadMode::CONSTANT;
  if (name == "reflect") return PadMode::REFLECT;
  if (name == "edge") return PadMode::EDGE;
  if (name == "wrap" && context.Opset() >= 19) return PadMode::WRAP;
  PrepareContext::Refuse("mode '" + name + "' is not supported");
}

// From opset 18 the pads may name only some axes: the begins, then the ends, of those axes.
std::vector<int64_t> PadsOverAxes(const std::vector<int64_t>& pads,
                                  const std::vector<int64_t>& axes, size_t rank) {
  if (pads.size() != 2 * axes.size()) {
    PrepareContext::Refuse("pads has " + std::to_string(pads.size()) + " values for " +
                           std::to_string(axes.size()) + " axes");
  }
  // Axes that are not named keep pads of zero. For rank 4, axes 2, 3 and pads 1, 2, 3, 4 the
  // result is 0, 0, 1, 2, 0, 0, 3, 4.
  std::vector<int64_t> full(2 * rank, 0);
  for (size_t k = 0; k < axes.size(); ++k) {
    full[static_cast<size_t>(axes[k])] = pads[k];
    full[static_cast<size_t>(axes[k]) + rank] = pads[k + axes.size()];
  }
  return full;
}

}  // namespace

std::unique_ptr<Step> PreparePad(PrepareContext& context) {
  const ValueInfo& data = context.Input(0);
  const PadMode mode = ModeOf(context, context.String("mode", "constant"));
  const size_t rank = data.shape.size();
  std::vector<int64_t> pads;
  // The value as the output's element type; before opset 11 it is a float attribute.
  std::byte value[8] = {};
  if (context.Opset() < 11) {
    if (!context.FindAttribute("pads")) PrepareContext::Refuse("attribute 'pads' is missing");
    pads = context.Ints("pads");
    // This form pads floating values only.
    if (data.type != DataType::FLOAT) PrepareContext::Refuse("the input is not of floats");
    const float given = context.Float("value", 0);
    std::memcpy(value, &given, sizeof(given));
  } else {
    pads = context.ConstantInts(1);
    if (context.InputCount() > 2 && context.HasInput(2)) {
      const ValueInfo& constant = context.Input(2);
      if (constant.type != data.type || ElementCount(constant.shape) != 1) {
        PrepareContext::Refuse("constant_value is not one value of the input's type");
      }
      // A value computed by the graph leaves zeros here, and PadStep reads it when it runs.
      if (constant.constant)
        std::memcpy(value, constant.constant->bytes.data(), ElementSize(data.type));
    }
  }
  if (context.Opset() >= 18 && context.InputCount() > 3 && context.HasInput(3)) {
    // The expansion comes before the length check, which can then expect two pads per axis in
    // either form.
    pads = PadsOverAxes(
        pads, PrepareContext::NormalizeAxes(context.ConstantInts(3), static_cast<int64_t>(rank)),
        rank);
  }
  if (pads.size() != 2 * rank) {
    PrepareContext::Refuse("pads has " + std::to_string(pads.size()) +
                           " values for a tensor of rank " + std::to_string(rank));
  }
  for (const int64_t pad : pads) {
    // Bounding the pads first keeps the sums of extents below from overflowing.
    if (pad > kMaxElements || pad < -kMaxElements) PrepareContext::Refuse("pads are too large");
  }
  Shape outShape;
  for (size_t d = 0; d < rank; ++d) {
    outShape.push_back(data.shape[d] + pads[d] + pads[d + rank]);
    CheckShape(outShape, "the output");
  }
  if (ElementCount(outShape) == 0) {
    context.SetOutputConstant(0, Tensor(data.type, std::move(outShape)));
    return nullptr;
  }
  // The pads are tested rather than the shape: pads 1 and -1 keep the extent but turn 7, 8, 9 into
  // 0, 7, 8.
  if (std::all_of(pads.begin(), pads.end(), [](int64_t pad) { return pad == 0; })) {
    context.SetOutputAlias(0, 0, std::move(outShape));
    return nullptr;
  }
  // The output's size is checked before the tables of every position along its axes are built.
  Shape outputStrides = RowMajorStrides(outShape);
  context.SetOutput(0, data.type, outShape);
  context.AddWork(ElementCount(outShape));
  std::vector<PadAxis> axes;
  for (size_t d = 0; d < rank; ++d) {
    axes.push_back(MakeAxis(data.shape[d], pads[d], pads[d + rank], mode));
  }
  return std::make_unique<PadStep>(ElementSize(data.type), std::move(axes),
                                   RowMajorStrides(data.shape), std::move(outputStrides), value);
}

}  // namespace ns_qim::runtime::structural
