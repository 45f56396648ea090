/*
 * Feeds frames and arrays to SetInputs through a bare network with one input, and checks the
 * values that land in its buffer or the code that comes back. The buffer belongs to the test,
 * which can therefore read it after each call. The frames built by Region view one shared table of
 * pixels.
 */
#include <vector>

#include "network/hnx_network.h"
#include "tests/support/codes.h"

namespace ns_qim {
namespace {

using enum TensorType;

// A backend that does nothing but register one input.
struct OneInput : HNXNetwork {
  OneInput(TensorType type, void* data, size_t count) {
    inputs["in"] = {type, data, static_cast<uint32_t>(count)};
    const float means[] = {10, 20, 30}, deviations[] = {2, 4, 5};
    SetMeanStd(means, deviations);
  }
  ErrorCode Init() override { return kSuccess; }
  // Goes straight to SetInputs and past the state machine, so no Init is needed first.
  ErrorCode Run(const TensorMap& given) override { return SetInputs(given); }
  // The descriptor points at the parameter, so it is valid only until this call returns.
  ErrorCode Run(VideoFrame frame) { return Run({{"in", {IMAGE, &frame, 1}}}); }
};

// The region starts at byte 4 of row 1, in rows of 14 bytes.
uint8_t pixels[] = {9, 9, 9, 9, 9,  9,  9,  9,  9,  9,  9,  9,  9, 9,  //
                    9, 9, 9, 9, 10, 20, 30, 40, 50, 60, 70, 80, 9, 9,  //
                    9, 9, 9, 9, 12, 24, 35, 45, 0,  0,  0,  0,  9, 9};

VideoFrame Region(int format, int32_t width, int32_t height) {
  VideoFrame frame{};
  frame.planes[0] = pixels;
  // The offset is taken in bytes whatever the format: a BGRA region also starts at the 10, not 16
  // bytes into the row.
  frame.roiX = 4;
  frame.roiY = 1;
  frame.roiWidth = width;
  frame.roiHeight = height;
  frame.strides[0] = 14;
  frame.pixelFormat = static_cast<PixelFormat>(format);
  return frame;
}

TEST(SetInputs, NormalisesTheRegionOfEachPixelFormat) {
  // Colour values become (value - mean) / deviation, channel by channel: the 50 in the first BGRA
  // channel gives (50 - 10) / 2 = 20. The ARGB formats skip the first byte of a pixel, so their
  // first value is (20 - 10) / 2 = 5. PIXEL_ARGB_HWC keeps the channels of a pixel together. Gray
  // is divided by 255 and ignores the means.
  const struct {
    PixelFormat format;
    std::vector<float> expected;
  } rows[] = {
      {PIXEL_BGRA, {0, 20, 1, -5, 0, 10, 1, -5, 0, 8, 1, -6}},
      {PIXEL_ARGB, {5, 25, 7, -5, 2.5, 12.5, 3.75, -5, 2, 10, 3, -6}},
      {PIXEL_ARGB_ALT, {5, 25, 7, -5, 2.5, 12.5, 3.75, -5, 2, 10, 3, -6}},
      {PIXEL_ARGB_HWC, {5, 2.5, 2, 25, 12.5, 10, 7, 3.75, 3, -5, -5, -6}},
      {PIXEL_GRAY8, {10 / 255.f, 20 / 255.f, 12 / 255.f, 24 / 255.f}},
  };
  for (const auto& row : rows) {
    std::vector<float> buffer(row.expected.size());
    EXPECT_CODE(OneInput(F32, buffer.data(), buffer.size()).Run(Region(row.format, 2, 2)), 0);
    EXPECT_EQ(buffer, row.expected) << "format " << row.format;
  }
}

TEST(SetInputs, PacksGrayRowsIntoAByteInputAndTakesNothingElseThere) {
  std::vector<uint8_t> buffer(4);
  std::vector<float> floats(4);
  OneInput network(U8, buffer.data(), buffer.size());
  EXPECT_CODE(network.Run(Region(PIXEL_GRAY8, 2, 2)), 0);
  EXPECT_CODE(network.Run(Region(PIXEL_GRAY8, 3, 2)), 0xFF61FFBD);
  EXPECT_CODE(network.Run(Region(PIXEL_BGRA, 2, 2)), 0xFFA5FFBB);
  EXPECT_CODE(network.Run({{"in", {F32, floats.data(), 4}}}), 0xFF59FFBB);
  // The 2 by 2 region lies in rows of 14 bytes but arrives without gaps, and the three refused
  // calls have not changed it.
  EXPECT_EQ(buffer, (std::vector<uint8_t>{10, 20, 12, 24}));
}

TEST(SetInputs, RefusesWithoutWriting) {
  std::vector<float> buffer(12, -1), given(12, 3);
  OneInput network(F32, buffer.data(), buffer.size());
  EXPECT_CODE(network.Run({{"other", {F32, given.data(), 12}}}), 0xFFD1FFBF);
  EXPECT_CODE(network.Run({{"in", {F32, nullptr, 12}}}), 0xFFCAFFBF);
  EXPECT_CODE(network.Run({{"in", {F32, given.data(), 11}}}), 0xFF61FFBD);
  EXPECT_CODE(network.Run({{"in", {UNSET, given.data(), 12}}}), 0xFF59FFBB);
  EXPECT_CODE(network.Run(VideoFrame{}), 0xFFC2FFBF);
  EXPECT_CODE(network.Run(Region(PIXEL_PLANAR3, 2, 2)), 0xFF6AFFBB);
  EXPECT_CODE(network.Run(Region(PIXEL_BGRA, 2, 1)), 0xFF61FFBD);
  // The product -2 * -2 * 3 is 12, the right count, so the signs have to be checked by themselves.
  EXPECT_CODE(network.Run(Region(PIXEL_BGRA, -2, -2)), 0xFEC2FFBA);
  VideoFrame vast = Region(PIXEL_GRAY8, 0x40000003, 4);  // 12 elements modulo 2^32
  EXPECT_CODE(network.Run(vast), 0xFEBCFFBA);
  // The stride is now larger than the width, which leaves only the count to object to: 4 *
  // 0x40000003 is 2^32 + 12, which must not be cut down to 12.
  vast.strides[0] = int64_t{1} << 31;
  EXPECT_CODE(network.Run(vast), 0xFF61FFBD);
  EXPECT_EQ(buffer, std::vector<float>(12, -1));
  EXPECT_CODE(OneInput(F32, nullptr, 12).Run(Region(PIXEL_BGRA, 2, 2)), 0xFFD8FFBF);

  EXPECT_CODE(network.Run({{"in", {F32, given.data(), 12}}}), 0);
  // An array is copied as it is: with the mean and deviation applied, 3 would have become -3.5.
  EXPECT_EQ(buffer, given);
}

}  // namespace
}  // namespace ns_qim
