#include "runtime/layout.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

namespace ns_qim::runtime {
namespace {

// The copy goes by tiles of kTileRows rows by kTileColumns columns of the source, which keep
// both sides in the first-level cache: each tile writes few rows of the target, in long runs,
// since rows of a plane far apart often share cache sets. Within a tile, squares of as many
// elements as a 16-byte register holds are turned round in registers: each row of the square is
// read as one vector, the vectors are interleaved in halves log2(side) times, and each comes out a
// row of the target. Vectors of 16 bytes exist on every processor that the library runs on, so
// the compiler's generic vectors give SSE2 code on x86-64 and NEON code on arm64 from one body.
constexpr int64_t kTileRows = 128;
constexpr int64_t kTileColumns = 16;
constexpr size_t kVectorBytes = 16;

template <class T>
struct Square {
  using Vector [[gnu::vector_size(kVectorBytes)]] = T;
  static constexpr size_t kSide = kVectorBytes / sizeof(T);
  static_assert(kTileRows % kSide == 0 && kTileColumns % kSide == 0, "a tile holds whole squares");

  // The low halves of a and b, or their high halves, lane by lane in turn.
  template <size_t kFrom, size_t... kLane>
  static Vector Interleave(Vector a, Vector b, std::index_sequence<kLane...> /*lanes*/) {
    return __builtin_shufflevector(a, b, (kLane % 2 * kSide + kFrom + kLane / 2)...);
  }

  // Strides in elements.
  static void Turn(const std::byte* source, int64_t sourceStride, std::byte* target,
                   int64_t targetStride) {
    constexpr auto kLanes = std::make_index_sequence<kSide>();
    Vector rows[kSide];
    for (size_t row = 0; row < kSide; ++row) {
      std::memcpy(&rows[row], source + row * sourceStride * sizeof(T), kVectorBytes);
    }
    for (size_t round = 1; round < kSide; round *= 2) {
      Vector next[kSide];
      for (size_t i = 0; i < kSide / 2; ++i) {
        next[2 * i] = Interleave<0>(rows[i], rows[i + kSide / 2], kLanes);
        next[2 * i + 1] = Interleave<kSide / 2>(rows[i], rows[i + kSide / 2], kLanes);
      }
      std::copy(std::begin(next), std::end(next), std::begin(rows));
    }
    for (size_t column = 0; column < kSide; ++column) {
      std::memcpy(target + column * targetStride * sizeof(T), &rows[column], kVectorBytes);
    }
  }
};

// Element by element, for the rims of a plane that whole squares do not cover.
template <class T>
void TurnRim(const std::byte* source, int64_t sourceStride, int64_t rows, int64_t columns,
             std::byte* target, int64_t targetStride) {
  for (int64_t row = 0; row < rows; ++row) {
    for (int64_t column = 0; column < columns; ++column) {
      std::memcpy(target + (column * targetStride + row) * sizeof(T),
                  source + (row * sourceStride + column) * sizeof(T), sizeof(T));
    }
  }
}

// Planes of two or three rows, such as an image's colours on their way to channels last, hold no
// whole square, and element by element in tiles they would go at a third of the memory's pace.
// With the count known the compiler interleaves them, or splits them when they are the columns,
// in vectors.
template <class T, int64_t kFew>
[[gnu::noinline]] void InterleaveRows(const std::byte* source, int64_t columns, std::byte* target) {
  constexpr auto kBytes = static_cast<int64_t>(sizeof(T));
  for (int64_t column = 0; column < columns; ++column) {
    for (int64_t row = 0; row < kFew; ++row) {
      std::memcpy(target + (column * kFew + row) * kBytes,
                  source + (row * columns + column) * kBytes, kBytes);
    }
  }
}

template <class T, int64_t kFew>
[[gnu::noinline]] void SplitColumns(const std::byte* source, int64_t rows, std::byte* target) {
  constexpr auto kBytes = static_cast<int64_t>(sizeof(T));
  for (int64_t row = 0; row < rows; ++row) {
    for (int64_t column = 0; column < kFew; ++column) {
      std::memcpy(target + (column * rows + row) * kBytes, source + (row * kFew + column) * kBytes,
                  kBytes);
    }
  }
}

// A plane of rows x columns becomes columns x rows, tile by tile. Of the tile's squares, those
// along the side whose rows lie farther apart go one after the other: turned square by square, each
// line of the tile's rows on that side is read or written 16 bytes at a time, and with the other
// order its pieces came a whole tile row apart, while its neighbours on other pages, which can
// share its cache sets, took turns with it. Where the target's rows lay a multiple of 4 KiB apart
// (planes of 64 x 64 or 144 x 256 back to row-major) they evicted each other's lines half written,
// and the copy took three times as long.
template <class T>
[[gnu::noinline]] void TurnTiles(const std::byte* source, int64_t rows, int64_t columns,
                                 std::byte* target) {
  constexpr auto kSide = static_cast<int64_t>(Square<T>::kSide);
  constexpr auto kBytes = static_cast<int64_t>(sizeof(T));
  // The target's rows, `rows` elements apart, are farther apart than the source's.
  const bool alongTarget = rows > columns;
  for (int64_t row0 = 0; row0 < rows; row0 += kTileRows) {
    const int64_t rowEnd = std::min(rows, row0 + kTileRows);
    const int64_t squareRowEnd = row0 + (rowEnd - row0) / kSide * kSide;
    for (int64_t column0 = 0; column0 < columns; column0 += kTileColumns) {
      const int64_t columnEnd = std::min(columns, column0 + kTileColumns);
      const int64_t squareColumnEnd = column0 + (columnEnd - column0) / kSide * kSide;
      const auto turn = [&](int64_t row, int64_t column) {
        Square<T>::Turn(source + (row * columns + column) * kBytes, columns,
                        target + (column * rows + row) * kBytes, rows);
      };
      if (alongTarget) {
        for (int64_t column = column0; column < squareColumnEnd; column += kSide) {
          for (int64_t row = row0; row < squareRowEnd; row += kSide) turn(row, column);
        }
      } else {
        for (int64_t row = row0; row < squareRowEnd; row += kSide) {
          for (int64_t column = column0; column < squareColumnEnd; column += kSide) {
            turn(row, column);
          }
        }
      }
      TurnRim<T>(source + (row0 * columns + squareColumnEnd) * kBytes, columns, squareRowEnd - row0,
                 columnEnd - squareColumnEnd, target + (squareColumnEnd * rows + row0) * kBytes,
                 rows);
      TurnRim<T>(source + (squareRowEnd * columns + column0) * kBytes, columns,
                 rowEnd - squareRowEnd, columnEnd - column0,
                 target + (column0 * rows + squareRowEnd) * kBytes, rows);
    }
  }
}

// A plane of rows x columns becomes columns x rows. Each way is a function of its own: compiled
// into one, the loops of the few rows and of the tiles each came out a tenth to a third slower.
template <class T>
void TransposePlane(const std::byte* source, int64_t rows, int64_t columns, std::byte* target) {
  if (rows == 2) return InterleaveRows<T, 2>(source, columns, target);
  if (rows == 3) return InterleaveRows<T, 3>(source, columns, target);
  if (columns == 2) return SplitColumns<T, 2>(source, rows, target);
  if (columns == 3) return SplitColumns<T, 3>(source, rows, target);
  TurnTiles<T>(source, rows, columns, target);
}

template <class T>
void TransposeBatchesOf(const std::byte* source, int64_t batches, int64_t rows, int64_t columns,
                        std::byte* target) {
  const int64_t plane = rows * columns * static_cast<int64_t>(sizeof(T));
  for (int64_t batch = 0; batch < batches; ++batch, source += plane, target += plane) {
    TransposePlane<T>(source, rows, columns, target);
  }
}

// Each of `batches` planes of rows x columns becomes columns x rows. Elements are moved as
// unsigned integers of their width, which copies every bit pattern as it is.
void TransposeBatches(DataType type, const std::byte* source, int64_t batches, int64_t rows,
                      int64_t columns, std::byte* target) {
  switch (ElementSize(type)) {
    case 1:
      return TransposeBatchesOf<uint8_t>(source, batches, rows, columns, target);
    case 2:
      return TransposeBatchesOf<uint16_t>(source, batches, rows, columns, target);
    case 4:
      return TransposeBatchesOf<uint32_t>(source, batches, rows, columns, target);
    default:
      return TransposeBatchesOf<uint64_t>(source, batches, rows, columns, target);
  }
}

// The plane that a batch of the source holds: channels by positions towards channels last.
struct Planes {
  int64_t batches;
  int64_t rows;
  int64_t columns;
};

Planes PlanesOf(std::span<const int64_t> physical, Layout to) {
  const int64_t batches = physical.front();
  const int64_t all = ElementCount(physical);
  const int64_t channels = to == Layout::CHANNELS_LAST ? physical[1] : physical.back();
  const int64_t positions = batches * channels == 0 ? 0 : all / (batches * channels);
  return to == Layout::CHANNELS_LAST ? Planes{batches, channels, positions}
                                     : Planes{batches, positions, channels};
}

class TransposeStep final : public Step {
 public:
  explicit TransposeStep(Layout to) : to(to) {}

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> scratch) override {
    if (instead) return instead->Run(inputs, outputs, scratch);
    const TensorView& source = inputs[0];
    const Planes planes = PlanesOf(source.shape, to);
    TransposeBatches(source.type, source.Data<std::byte>(), planes.batches, planes.rows,
                     planes.columns, outputs[0].Data<std::byte>());
  }

  // A result that its producer can write in row-major order itself is written so, from the
  // producer's operand: an enlargement at the end of a segmenter then never lies in memory
  // channels last, which took more than twice as long to copy as to compute.
  std::optional<size_t> TakeProducer(size_t input, const Step& producer) override {
    if (to != Layout::ROW_MAJOR || input != 0 || instead) return std::nullopt;
    size_t scratchBytes = 0;
    instead = producer.RowMajorResult(scratchBytes);
    if (!instead) return std::nullopt;
    return scratchBytes;
  }

  void Finish(std::span<const Shape> inputs, std::span<const Shape> outputs) override {
    if (instead) instead->Finish(inputs, outputs);
  }

  bool ReadsAtRun(size_t input) const override { return !instead || instead->ReadsAtRun(input); }

 private:
  Layout to;
  std::unique_ptr<Step> instead;  // The producer's row-major form, which runs in this step's place.
};

}  // namespace

bool LayoutsAgree(const Shape& shape) {
  if (shape.size() < 3) return true;
  // Channels move past the positions, which matters only when both sides hold more than one.
  const int64_t positions = ElementCount(std::span(shape).subspan(2));
  return shape[1] == 1 || positions == 1;
}

std::unique_ptr<Step> MakeTransposeStep(Layout to) { return std::make_unique<TransposeStep>(to); }

Tensor TransposedConstant(const Tensor& tensor, Layout to) {
  Tensor result(tensor.type, tensor.shape);
  const Layout from = to == Layout::CHANNELS_LAST ? Layout::ROW_MAJOR : Layout::CHANNELS_LAST;
  const Shape physical = PhysicalShape(tensor.shape, from);
  const Planes planes = PlanesOf(physical, to);
  TransposeBatches(tensor.type, tensor.bytes.data(), planes.batches, planes.rows, planes.columns,
                   result.bytes.data());
  return result;
}

}  // namespace ns_qim::runtime
