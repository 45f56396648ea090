// Col2Im (opset 18): the columns of sliding blocks summed back into an image, the inverse
// arrangement of the columns that a convolution by matrix product reads. Any number of spatial
// axes; where blocks overlap, their values add.
#include <algorithm>
#include <array>
#include <string>

#include "runtime/limits.h"
#include "runtime/operators/heavy.h"
#include "runtime/operators/heavy_window.h"

namespace ns_qim::runtime {
namespace {

// Beyond this, an image, block, stride, dilation or pad is a damaged file.
constexpr int64_t kLargestBlockValue = int64_t{1} << 30;

// One spatial axis: the image's extent, the block's, and how many blocks fit along it.
struct BlockAxis {
  int64_t image = 1;
  int64_t block = 1;
  int64_t stride = 1;
  int64_t dilation = 1;
  int64_t padBegin = 0;
  int64_t blocks = 1;
};

class Col2ImStep final : public Step {
 public:
  Col2ImStep(std::vector<BlockAxis> axes, int64_t planes)
      : axes_(std::move(axes)), planes_(planes) {
    for (const BlockAxis& axis : axes_) {
      blockVolume_ *= axis.block;
      blockCount_ *= axis.blocks;
      imageVolume_ *= axis.image;
    }
  }

  void Run(std::span<const TensorView> inputs, std::span<const TensorView> outputs,
           std::span<std::byte> /*scratch*/) override {
    const float* columns = inputs[0].Data<const float>();
    float* image = outputs[0].Data<float>();
    std::fill_n(image, planes_ * imageVolume_, 0.0f);
    const size_t rank = axes_.size();
    std::array<int64_t, kMaxRank> tap{}, place{};
    for (int64_t plane = 0; plane < planes_; ++plane, image += imageVolume_) {
      for (int64_t k = 0; k < blockVolume_; ++k) {
        // Tap k within the block, last axis fastest.
        for (size_t d = rank, rest = static_cast<size_t>(k); d-- > 0;) {
          tap[d] = static_cast<int64_t>(rest) % axes_[d].block;
          rest /= static_cast<size_t>(axes_[d].block);
        }
        for (int64_t l = 0; l < blockCount_; ++l, ++columns) {
          int64_t offset = 0;
          bool inside = true;
          for (size_t d = rank, rest = static_cast<size_t>(l); d-- > 0;) {
            const BlockAxis& axis = axes_[d];
            const int64_t position = static_cast<int64_t>(rest) % axis.blocks;
            rest /= static_cast<size_t>(axis.blocks);
            place[d] = position * axis.stride - axis.padBegin + tap[d] * axis.dilation;
            inside = inside && place[d] >= 0 && place[d] < axis.image;
          }
          if (!inside) continue;
          for (size_t d = 0; d < rank; ++d) offset = offset * axes_[d].image + place[d];
          image[offset] += *columns;
        }
      }
    }
  }

 private:
  std::vector<BlockAxis> axes_;
  int64_t planes_;
  int64_t blockVolume_ = 1;
  int64_t blockCount_ = 1;
  int64_t imageVolume_ = 1;
};

std::vector<int64_t> ListOf(const PrepareContext& context, const char* name, size_t count,
                            int64_t fallback) {
  std::vector<int64_t> values = context.Ints(name, std::vector<int64_t>(count, fallback));
  if (values.size() != count) {
    PrepareContext::Refuse(std::string(name) + " has " + std::to_string(values.size()) +
                           " values where " + std::to_string(count) + " are needed");
  }
  return values;
}

std::unique_ptr<Step> PrepareCol2Im(PrepareContext& context) {
  const ValueInfo& x = context.Input(0);
  if (x.type != DataType::FLOAT) context.Refuse("only float columns are supported");
  if (x.shape.size() != 3) context.Refuse("the columns must be of shape (N, C * block, L)");
  const std::vector<int64_t> image = context.ConstantInts(1);
  const std::vector<int64_t> block = context.ConstantInts(2);
  const size_t rank = image.size();
  if (rank == 0 || block.size() != rank) {
    context.Refuse("image_shape and block_shape must name the same spatial axes");
  }
  if (rank + 2 > kMaxRank)
    context.Refuse("an image of rank " + std::to_string(rank + 2) + " is not supported");
  const std::vector<int64_t> strides = ListOf(context, "strides", rank, 1);
  const std::vector<int64_t> dilations = ListOf(context, "dilations", rank, 1);
  const std::vector<int64_t> pads = ListOf(context, "pads", 2 * rank, 0);
  std::vector<BlockAxis> axes(rank);
  int64_t blockVolume = 1, blockCount = 1;
  Shape out = {x.shape[0], 0};
  for (size_t d = 0; d < rank; ++d) {
    BlockAxis& axis = axes[d];
    axis = {image[d], block[d], strides[d], dilations[d], pads[d], 0};
    const bool sane = axis.image >= 1 && axis.block >= 1 && axis.stride >= 1 &&
                      axis.dilation >= 1 && pads[d] >= 0 && pads[rank + d] >= 0 &&
                      std::max({axis.image, axis.block, axis.stride, axis.dilation, pads[d],
                                pads[rank + d]}) <= kLargestBlockValue;
    if (!sane) context.Refuse("the image, block, strides, dilations or pads are out of range");
    const int64_t room = axis.image + pads[d] + pads[rank + d] - (axis.block - 1) * axis.dilation;
    if (room < 1) context.Refuse("the block does not fit in the padded image");
    axis.blocks = (room - 1) / axis.stride + 1;
    blockVolume = WorkProduct({blockVolume, axis.block});
    blockCount = WorkProduct({blockCount, axis.blocks});
    out.push_back(axis.image);
  }
  if (x.shape[1] % blockVolume != 0 || x.shape[2] != blockCount) {
    context.Refuse("columns of shape [" + std::to_string(x.shape[1]) + ", " +
                   std::to_string(x.shape[2]) + "] do not hold blocks of " +
                   std::to_string(blockVolume) + " values at " + std::to_string(blockCount) +
                   " places");
  }
  out[1] = x.shape[1] / blockVolume;
  int64_t elements = 1;
  for (const int64_t extent : out) elements = WorkProduct({elements, extent});
  if (elements > kMaxTensorElements) context.Refuse("the image would be too large");
  context.SetOutput(0, DataType::FLOAT, out);
  context.AddWork(WorkProduct({ElementCount(x.shape), static_cast<int64_t>(rank)}));
  return std::make_unique<Col2ImStep>(std::move(axes), x.shape[0] * out[1]);
}

constexpr OperatorEntry kOperators[] = {
    {"Col2Im", PrepareCol2Im, 18},
};

}  // namespace

std::span<const OperatorEntry> Col2ImOperators() { return kOperators; }

}  // namespace ns_qim::runtime
