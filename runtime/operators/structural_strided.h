// One copy behind Slice, Transpose, Expand, Tile, DepthToSpace and SpaceToDepth: each of them
// writes a dense output whose elements are read from the input along fixed strides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/operator.h"
#include "runtime/tensor.h"
#include "runtime/work_prices.h"

namespace ns_qim::runtime::structural {

// Writes a row-major output of shape `extents` whose element (i0, ..., in) is the input element
// at `offset + i0 * strides[0] + ... + in * strides[n]`. Strides count elements and may be zero,
// which repeats values, or negative, which reverses them. The caller guarantees that every such
// offset lies inside the input.
class StridedCopy {
 public:
  StridedCopy(size_t elementSize, std::span<const int64_t> extents,
              std::span<const int64_t> strides, int64_t offset);

  // True when the output is the input itself, element for element.
  bool IsIdentity(int64_t inputCount) const;
  int64_t Count() const { return count_; }
  // The work of a run. Rows and repeated values are written as fast as memory takes them.
  int64_t Work() const {
    const bool rows = leaf_ == Leaf::ROWS || strides_[inner_] == 0;
    return Priced(count_, rows ? 1 : kScatteredCopyUnits);
  }
  void Run(const std::byte* input, std::byte* output) const;

 private:
  enum class Leaf : uint8_t { ROWS, ELEMENTS, TILES };

  void Walk(size_t level, const std::byte* input, std::byte* output) const;
  void RunLeaf(const std::byte* input, std::byte* output) const;

  size_t elementSize_;
  int64_t offset_;
  int64_t count_;
  // After dropping extents of one and merging dimensions that are contiguous in the input;
  // never empty.
  std::vector<int64_t> extents_;
  std::vector<int64_t> strides_;
  std::vector<int64_t> outputStrides_;
  // The dimensions that the recursion walks, outermost first; the leaf copies the other two.
  std::vector<size_t> walked_;
  Leaf leaf_ = Leaf::ROWS;
  // The leaf's dimensions: `inner` is the output's last; `outer` is the one before it or, for
  // tiles, the one that is contiguous in the input. Equal where the view has a single dimension.
  size_t outer_ = 0;
  size_t inner_ = 0;
};

// Declares output 0 of shape `outShape` as the strided view of input 0 that `extents`, `strides`
// and `offset` describe (their extents multiply to the output's count) and returns its step. An
// empty output becomes a constant, and a view that is the input itself an alias, both with no
// step.
std::unique_ptr<Step> DeclareStridedCopy(PrepareContext& context, Shape outShape,
                                         std::span<const int64_t> extents,
                                         std::span<const int64_t> strides, int64_t offset);

}  // namespace ns_qim::runtime::structural
