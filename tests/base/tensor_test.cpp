/*
 * Checks three operations on raw tensor memory: a typed copy that answers with a code, a plain
 * byte copy, and a clearing. The typed copy and the clearing get their size from an element type
 * and a count, and the plain copy gets it in bytes. The buffers are filled with known values
 * beforehand, so their contents afterwards show how far an operation wrote, or that it refused
 * without writing.
 */
#include "base/tensor.h"

#include <algorithm>
#include <vector>

#include "tests/support/codes.h"

namespace ns_qim {
namespace {

using enum TensorType;

TEST(TensorCopy, CopiesExactlyTheElementsOrRefusesWithoutWriting) {
  const struct {
    const char* name;
    TensorType src, dst;
    uint32_t dstCount, code;
    int bytes;
  } rows[] = {
      {"floats", F32, F32, 8, 0, 32},
      {"halves", F16, F16, 8, 0, 16},
      {"bytes into untyped", U8, UNSET, 8, 0, 8},
      {"untyped into floats", UNSET, F32, 8, 0, 32},
      {"the count is judged first", F32, U8, 7, 0xFFB8FFBD, 0},
      {"floats into bytes", F32, U8, 8, 0xFFB3FFBB, 0},
      {"untyped into bytes", UNSET, U8, 8, 0xFFB3FFBB, 0},
      {"untyped into halves", UNSET, F16, 8, 0xFFB3FFBB, 0},
      {"untyped into an image", UNSET, IMAGE, 8, 0xFFB3FFBB, 0},
      {"image into floats", IMAGE, F32, 8, 0xFFB3FFBB, 0},
      {"image into untyped", IMAGE, UNSET, 8, 0xFFADFFFF, 0},
      {"pixel buffers", PIXEL_BUFFER, PIXEL_BUFFER, 8, 0xFFADFFFF, 0},
      {"untyped into a pixel buffer", UNSET, PIXEL_BUFFER, 8, 0xFFADFFFF, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> from(64, 1), to(64, 0);
    TensorDesc src{row.src, from.data(), 8}, dst{row.dst, to.data(), row.dstCount};
    EXPECT_CODE(TensorCopy(&src, &dst), row.code);
    // Only copied bytes are 1 here: 8 floats make 32, and a refusal makes 0.
    EXPECT_EQ(std::ranges::count(to, 1), row.bytes);
  }
}

TEST(BoundedCopy, SkipsOverlappingAndOversizedRanges) {
  std::vector<uint8_t> bytes{1, 2, 3, 4, 5, 6};
  // Three bytes at offsets 0 and 2 share byte 2, so neither direction copies. At offsets 0 and 3
  // they only touch.
  BoundedCopy(&bytes[2], &bytes[0], 3);
  BoundedCopy(&bytes[0], &bytes[2], 3);
  BoundedCopy(&bytes[0], nullptr, 3);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  BoundedCopy(&bytes[3], &bytes[0], 3);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3, 1, 2, 3}));

  std::vector<uint8_t> from(104857601, 1), to(from.size(), 0);
  // One byte over 100 MiB is skipped whole, not cut to the limit.
  BoundedCopy(to.data(), from.data(), from.size());
  EXPECT_EQ(to[0], 0);
  BoundedCopy(to.data(), from.data(), from.size() - 1);
  EXPECT_EQ(to[0], 1);
}

TEST(ZeroTensor, ClearsElementsButNoObjectAndNothingOversized) {
  const struct {
    TensorType type;
    uint32_t count;
    int bytes;
  } rows[] = {{F32, 10, 40}, {F16, 10, 20},        {U8, 10, 10},
              {IMAGE, 1, 0}, {PIXEL_BUFFER, 8, 0}, {F32, 0x40000001, 0}};
  // In the last row 0x40000001 * 4 is 0x100000004, which would wrap to 4 in 32 bits.
  for (const auto& row : rows) {
    std::vector<uint8_t> bytes(64, 1);
    TensorDesc tensor{row.type, bytes.data(), row.count};
    ZeroTensor(&tensor);
    EXPECT_EQ(std::ranges::count(bytes, 0), row.bytes)
        << "type " << static_cast<int>(row.type) << ", count " << row.count;
  }
}

}  // namespace
}  // namespace ns_qim
