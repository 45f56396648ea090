// The float matrix product that convolutions, matrix products and recurrent layers share.
//
// out (rows x cols) = alpha * lhs (rows x depth) * rhs (depth x cols), plus out where asked.
// Both operands reach the kernel as panels: a panel of the left operand holds kLhsPanel rows
// interleaved column by column, one of the right operand kRhsPanel columns interleaved row by
// row, each padded with zeros. A source hands out the panels of one block at a time, packing them
// into the buffer it is given, or pointing into panels it prepared at load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ns_qim::runtime {

inline constexpr int64_t kLhsPanel = 6;
inline constexpr int64_t kRhsPanel = 8;
// Blocks of depth, of rows and of columns: a block of the left operand stays in the second-level
// cache, a panel of the right one in the first.
inline constexpr int64_t kDepthBlock = 256;
inline constexpr int64_t kRowBlock = 72;
inline constexpr int64_t kColBlock = 512;

// Element (r, c) lies at data[r * rowStride + c * colStride]; a transposed operand swaps strides.
struct MatrixRef {
  const float* data = nullptr;
  int64_t rowStride = 0;
  int64_t colStride = 1;
};

class PanelSource {
 public:
  virtual ~PanelSource() = default;
  // The panels of depth [k0, k0 + depth) and of the `count` rows (left) or columns (right) from
  // `start`, which is a multiple of the panel width: panel p at p * width * depth. `buffer` holds
  // room for all of them.
  virtual const float* Panels(int64_t k0, int64_t depth, int64_t start, int64_t count,
                              float* buffer) const = 0;
};

// Packs a strided matrix as it is read. `lhs` picks the panel width.
class StridedPanels final : public PanelSource {
 public:
  StridedPanels(MatrixRef matrix, bool lhs)
      : matrix_(matrix), width_(lhs ? kLhsPanel : kRhsPanel) {}
  const float* Panels(int64_t k0, int64_t depth, int64_t start, int64_t count,
                      float* buffer) const override;

 private:
  MatrixRef matrix_;
  int64_t width_;
};

// An operand known at load, packed once into the panels of every block.
class PackedPanels final : public PanelSource {
 public:
  PackedPanels() = default;
  // Packs rows x depth of the left operand, or depth x cols of the right one.
  PackedPanels(MatrixRef matrix, int64_t extent, int64_t depth, bool lhs);
  const float* Panels(int64_t k0, int64_t depth, int64_t start, int64_t count,
                      float* buffer) const override;

 private:
  std::vector<float> panels_;
  int64_t paddedExtent_ = 0;
};

// Floats of scratch that Gemm needs for a product of these sizes.
size_t GemmScratchFloats(int64_t rows, int64_t cols, int64_t depth);

// `scratch` holds GemmScratchFloats(rows, cols, depth) floats, aligned to 16 bytes.
void Gemm(int64_t rows, int64_t cols, int64_t depth, const PanelSource& lhs, const PanelSource& rhs,
          float alpha, bool accumulate, float* out, int64_t outStride, float* scratch);

// Convenience for strided operands on both sides.
void Gemm(int64_t rows, int64_t cols, int64_t depth, MatrixRef lhs, MatrixRef rhs, float alpha,
          bool accumulate, float* out, int64_t outStride, float* scratch);

}  // namespace ns_qim::runtime
