#include "runtime/operators/structural_strided.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "runtime/operators/structural.h"

namespace ns_qim::runtime::structural {
namespace {

// Element types are moved as opaque words of their size; memcpy keeps that free of aliasing
// questions and compiles to a plain load and store.
template <class Word>
void CopyElements(const std::byte* input, int64_t stride, std::byte* output, int64_t count) {
  const int64_t step = stride * static_cast<int64_t>(sizeof(Word));
  for (int64_t i = 0; i < count; ++i, input += step, output += sizeof(Word)) {
    std::memcpy(output, input, sizeof(Word));
  }
}

// output[r * outputStride + c] = input[r + c * inputStride], a tile at a time through a buffer
// on the stack: a tile is read as whole runs of the input and written as whole runs of the
// output, so neither side touches a cache line more than once per tile.
template <class Word, int64_t kTile>
void CopyTile(const std::byte* input, int64_t inputStride, std::byte* output, int64_t outputStride,
              int64_t height, int64_t width) {
  constexpr auto kSize = static_cast<int64_t>(sizeof(Word));
  Word tile[kTile][kTile];
  for (int64_t c = 0; c < width; ++c) {
    const std::byte* column = input + c * inputStride * kSize;
    for (int64_t r = 0; r < height; ++r) std::memcpy(&tile[c][r], column + r * kSize, kSize);
  }
  for (int64_t r = 0; r < height; ++r) {
    std::byte* row = output + r * outputStride * kSize;
    for (int64_t c = 0; c < width; ++c) std::memcpy(row + c * kSize, &tile[c][r], kSize);
  }
}

// Four lanes of 32 bits in the compiler's own vector type, which both SSE2 and NEON hold in one
// register; the shuffles below become two instructions' worth of each on either.
using Lanes = uint32_t __attribute__((vector_size(16)));

// A 4 x 4 block of 4-byte words, as for CopyTile: four runs of the input are loaded, paired and
// stored as four runs of the output.
void TransposeBlock(const std::byte* input, int64_t inputStride, std::byte* output,
                    int64_t outputStride) {
  constexpr int64_t kSize = 4;
  Lanes in[4];
  for (int64_t c = 0; c < 4; ++c) std::memcpy(&in[c], input + c * inputStride * kSize, 16);
  // (c0, c1) and (c2, c3) interleaved: the first two rows, then the last two, of each pair.
  const Lanes low01 = __builtin_shufflevector(in[0], in[1], 0, 4, 1, 5);
  const Lanes high01 = __builtin_shufflevector(in[0], in[1], 2, 6, 3, 7);
  const Lanes low23 = __builtin_shufflevector(in[2], in[3], 0, 4, 1, 5);
  const Lanes high23 = __builtin_shufflevector(in[2], in[3], 2, 6, 3, 7);
  const Lanes rows[4] = {__builtin_shufflevector(low01, low23, 0, 1, 4, 5),
                         __builtin_shufflevector(low01, low23, 2, 3, 6, 7),
                         __builtin_shufflevector(high01, high23, 0, 1, 4, 5),
                         __builtin_shufflevector(high01, high23, 2, 3, 6, 7)};
  for (int64_t r = 0; r < 4; ++r) std::memcpy(output + r * outputStride * kSize, &rows[r], 16);
}

// The same with constant bounds, which the compiler unrolls; words of 4 bytes go in blocks of 4.
template <class Word, int64_t kTile>
void CopyFullTile(const std::byte* input, int64_t inputStride, std::byte* output,
                  int64_t outputStride) {
  constexpr auto kSize = static_cast<int64_t>(sizeof(Word));
  if constexpr (kSize == 4 && kTile % 4 == 0) {
    for (int64_t c = 0; c < kTile; c += 4) {
      for (int64_t r = 0; r < kTile; r += 4) {
        TransposeBlock(input + (r + c * inputStride) * kSize, inputStride,
                       output + (r * outputStride + c) * kSize, outputStride);
      }
    }
    return;
  }
  Word tile[kTile][kTile];
  for (int64_t c = 0; c < kTile; ++c) {
    std::memcpy(tile[c], input + c * inputStride * kSize, sizeof(tile[c]));
  }
  for (int64_t r = 0; r < kTile; ++r) {
    Word row[kTile];
    for (int64_t c = 0; c < kTile; ++c) row[c] = tile[c][r];
    std::memcpy(output + r * outputStride * kSize, row, sizeof(row));
  }
}

// Whole tiles first; the bands that they leave at the right and at the bottom go in tiles of half
// the size, down to kSmallestTile, and what even those leave through a partial tile. A side of 8,
// as where a space-to-depth moves blocks of 8, then still copies in whole tiles.
constexpr int64_t kSmallestTile = 4;

template <class Word, int64_t kTile>
void CopyTiles(const std::byte* input, int64_t inputStride, std::byte* output, int64_t outputStride,
               int64_t rows, int64_t columns) {
  constexpr auto kSize = static_cast<int64_t>(sizeof(Word));
  const auto from = [&](int64_t r, int64_t c) { return input + (r + c * inputStride) * kSize; };
  const auto to = [&](int64_t r, int64_t c) { return output + (r * outputStride + c) * kSize; };
  const int64_t fullRows = rows - rows % kTile;
  const int64_t fullColumns = columns - columns % kTile;
  for (int64_t r = 0; r < fullRows; r += kTile) {
    for (int64_t c = 0; c < fullColumns; c += kTile) {
      CopyFullTile<Word, kTile>(from(r, c), inputStride, to(r, c), outputStride);
    }
  }
  if constexpr (kTile > kSmallestTile) {
    CopyTiles<Word, kTile / 2>(from(0, fullColumns), inputStride, to(0, fullColumns), outputStride,
                               fullRows, columns - fullColumns);
    CopyTiles<Word, kTile / 2>(from(fullRows, 0), inputStride, to(fullRows, 0), outputStride,
                               rows - fullRows, columns);
  } else {
    for (int64_t r = 0; r < fullRows && fullColumns < columns; r += kTile) {
      CopyTile<Word, kTile>(from(r, fullColumns), inputStride, to(r, fullColumns), outputStride,
                            kTile, columns - fullColumns);
    }
    for (int64_t c = 0; c < columns && fullRows < rows; c += kTile) {
      CopyTile<Word, kTile>(from(fullRows, c), inputStride, to(fullRows, c), outputStride,
                            rows - fullRows, std::min(kTile, columns - c));
    }
  }
}

template <template <class> class Body, class... Arguments>
void BySize(size_t elementSize, Arguments... arguments) {
  switch (elementSize) {
    case 1:
      Body<uint8_t>::Run(arguments...);
      break;
    case 2:
      Body<uint16_t>::Run(arguments...);
      break;
    case 4:
      Body<uint32_t>::Run(arguments...);
      break;
    default:
      Body<uint64_t>::Run(arguments...);
      break;
  }
}

template <class Word>
struct ElementsBody {
  static void Run(const std::byte* input, int64_t stride, std::byte* output, int64_t count) {
    CopyElements<Word>(input, stride, output, count);
  }
};

template <class Word>
struct TilesBody {
  static void Run(const std::byte* input, int64_t inputStride, std::byte* output,
                  int64_t outputStride, int64_t rows, int64_t columns) {
    CopyTiles<Word, 16>(input, inputStride, output, outputStride, rows, columns);
  }
};

class StridedCopyStep final : public Step {
 public:
  explicit StridedCopyStep(StridedCopy copy) : copy_(std::move(copy)) {}
  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    copy_.Run(inputs[0].Data<const std::byte>(), outputs[0].Data<std::byte>());
  }

 private:
  StridedCopy copy_;
};

}  // namespace

StridedCopy::StridedCopy(size_t elementSize, std::span<const int64_t> extents,
                         std::span<const int64_t> strides, int64_t offset)
    : elementSize_(elementSize), offset_(offset), count_(ElementCount(extents)) {
  // Innermost first while merging: a dimension folds into the one inside it when stepping it
  // once moves the input exactly past a whole run of the inner one.
  std::vector<std::pair<int64_t, int64_t>> kept;
  for (size_t d = extents.size(); d-- > 0;) {
    if (extents[d] == 1) continue;
    if (!kept.empty() && strides[d] == kept.back().first * kept.back().second) {
      kept.back().first *= extents[d];
      continue;
    }
    kept.emplace_back(extents[d], strides[d]);
  }
  if (kept.empty()) kept.emplace_back(1, 1);
  std::reverse(kept.begin(), kept.end());
  for (const auto& [extent, stride] : kept) {
    extents_.push_back(extent);
    strides_.push_back(stride);
  }
  outputStrides_ = RowMajorStrides(extents_);

  const size_t last = extents_.size() - 1;
  inner_ = last;
  outer_ = last == 0 ? 0 : last - 1;
  leaf_ = strides_[last] == 1 ? Leaf::ROWS : Leaf::ELEMENTS;
  if (leaf_ == Leaf::ELEMENTS && strides_[last] != 0) {
    // A dimension that is contiguous in the input but not last in the output makes this a
    // transpose: copy it against the last one in tiles.
    for (size_t d = last; d-- > 0;) {
      if (strides_[d] == 1) {
        leaf_ = Leaf::TILES;
        outer_ = d;
        break;
      }
    }
  }
  for (size_t d = 0; d < extents_.size(); ++d) {
    if (d != inner_ && d != outer_) walked_.push_back(d);
  }
}

bool StridedCopy::IsIdentity(int64_t inputCount) const {
  return offset_ == 0 && extents_.size() == 1 && strides_[0] == 1 && count_ == inputCount;
}

void StridedCopy::Run(const std::byte* input, std::byte* output) const {
  if (count_ == 0) return;
  Walk(0, input + offset_ * static_cast<int64_t>(elementSize_), output);
}

void StridedCopy::Walk(size_t level, const std::byte* input, std::byte* output) const {
  if (level == walked_.size()) {
    RunLeaf(input, output);
    return;
  }
  const size_t d = walked_[level];
  const auto size = static_cast<int64_t>(elementSize_);
  const int64_t inputStep = strides_[d] * size;
  const int64_t outputStep = outputStrides_[d] * size;
  for (int64_t i = 0; i < extents_[d]; ++i, input += inputStep, output += outputStep) {
    Walk(level + 1, input, output);
  }
}

void StridedCopy::RunLeaf(const std::byte* input, std::byte* output) const {
  const auto size = static_cast<int64_t>(elementSize_);
  if (leaf_ == Leaf::TILES) {
    BySize<TilesBody>(elementSize_, input, strides_[inner_], output, outputStrides_[outer_],
                      extents_[outer_], extents_[inner_]);
    return;
  }
  const int64_t rows = outer_ == inner_ ? 1 : extents_[outer_];
  const int64_t inputStep = outer_ == inner_ ? 0 : strides_[outer_] * size;
  const int64_t length = extents_[inner_];
  for (int64_t r = 0; r < rows; ++r, input += inputStep, output += length * size) {
    if (leaf_ == Leaf::ROWS) {
      std::memcpy(output, input, static_cast<size_t>(length * size));
    } else {
      BySize<ElementsBody>(elementSize_, input, strides_[inner_], output, length);
    }
  }
}

std::unique_ptr<Step> DeclareStridedCopy(PrepareContext& context, Shape outShape,
                                         std::span<const int64_t> extents,
                                         std::span<const int64_t> strides, int64_t offset) {
  const ValueInfo& input = context.Input(0);
  CheckShape(outShape, "the output");
  if (ElementCount(outShape) == 0) {
    context.SetOutputConstant(0, Tensor(input.type, std::move(outShape)));
    return nullptr;
  }
  StridedCopy copy(ElementSize(input.type), extents, strides, offset);
  if (copy.IsIdentity(ElementCount(input.shape))) {
    context.SetOutputAlias(0, 0, std::move(outShape));
    return nullptr;
  }
  context.AddWork(copy.Work());
  context.SetOutput(0, input.type, std::move(outShape));
  return std::make_unique<StridedCopyStep>(std::move(copy));
}

}  // namespace ns_qim::runtime::structural
