#include "runtime/layout.h"

#include <algorithm>
#include <cstring>

namespace ns_qim::runtime {
namespace {

// Blocks of this many rows and columns stay in the first-level cache on both sides.
constexpr int64_t kBlock = 16;

template <size_t kBytes>
void TransposePlane(const std::byte* source, int64_t rows, int64_t columns, std::byte* target) {
  for (int64_t row0 = 0; row0 < rows; row0 += kBlock) {
    const int64_t rowEnd = std::min(rows, row0 + kBlock);
    for (int64_t column0 = 0; column0 < columns; column0 += kBlock) {
      const int64_t columnEnd = std::min(columns, column0 + kBlock);
      for (int64_t row = row0; row < rowEnd; ++row) {
        for (int64_t column = column0; column < columnEnd; ++column) {
          std::memcpy(target + (column * rows + row) * kBytes,
                      source + (row * columns + column) * kBytes, kBytes);
        }
      }
    }
  }
}

// Each of `batches` planes of rows x columns becomes columns x rows.
void TransposeBatches(DataType type, const std::byte* source, int64_t batches, int64_t rows,
                      int64_t columns, std::byte* target) {
  const int64_t plane = rows * columns * static_cast<int64_t>(ElementSize(type));
  for (int64_t batch = 0; batch < batches; ++batch, source += plane, target += plane) {
    switch (ElementSize(type)) {
      case 2:
        TransposePlane<2>(source, rows, columns, target);
        break;
      case 4:
        TransposePlane<4>(source, rows, columns, target);
        break;
      case 8:
        TransposePlane<8>(source, rows, columns, target);
        break;
      default:
        TransposePlane<1>(source, rows, columns, target);
    }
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
           std::span<std::byte> /*scratch*/) override {
    const TensorView& source = inputs[0];
    const Planes planes = PlanesOf(source.shape, to);
    TransposeBatches(source.type, source.Data<std::byte>(), planes.batches, planes.rows,
                     planes.columns, outputs[0].Data<std::byte>());
  }

 private:
  Layout to;
};

}  // namespace

Shape PhysicalShape(const Shape& shape, Layout layout) {
  if (layout == Layout::ROW_MAJOR || shape.size() < 3) return shape;
  Shape physical(shape);
  std::rotate(physical.begin() + 1, physical.begin() + 2, physical.end());
  return physical;
}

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
