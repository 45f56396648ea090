// Tensors made for a step start as zeros; only a reader that writes them whole grows them
// unwritten.
#include "runtime/tensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace ns_qim::runtime {
namespace {

TEST(Tensor, MadeForAShapeHoldsZerosOnMemoryThatHeldOtherBytes) {
  // Small enough that the heap hands the freed block out again for the tensor of the same size.
  constexpr size_t kBytes = 4096;
  for (int attempt = 0; attempt < 4; ++attempt) {
    {
      const std::unique_ptr<std::byte[]> dirty(new std::byte[kBytes]);
      std::memset(dirty.get(), 0xA5, kBytes);
    }
    const Tensor tensor(DataType::FLOAT, {kBytes / sizeof(float)});
    ASSERT_EQ(tensor.bytes.size(), kBytes);
    EXPECT_TRUE(std::ranges::all_of(tensor.bytes, [](std::byte b) { return b == std::byte{0}; }))
        << "attempt " << attempt;
  }
}

TEST(Tensor, BytesKeepTheirValuesAsTheyGrowPastTheSizeThatLiesInAMappingOfItsOwn) {
  // Each growth frees the old memory, from the heap or from a mapping, by the way it was taken.
  TensorBytes bytes;
  for (size_t i = 0; i < 3 * kMappedTensorBytes; ++i) bytes.push_back(std::byte(i * 7 % 251));
  TensorBytes moved = std::move(bytes);
  moved.resize(kMappedTensorBytes / 2);
  moved.shrink_to_fit();
  for (size_t i = 0; i < moved.size(); ++i) {
    ASSERT_EQ(moved[i], std::byte(i * 7 % 251)) << "byte " << i;
  }
}

}  // namespace
}  // namespace ns_qim::runtime
