// The thresholds and roundings that a clip would not land on exactly.
#include <gmock/gmock.h>

#include <cmath>

#include "methods/portrait/keyframe_decision.h"
#include "methods/portrait/mask_refinement.h"
#include "methods/portrait/upsample_index.h"
#include "tests/support/host.h"

namespace ns_qim::test {
namespace {

using testing::ElementsAre;

TEST(KeyframeDecision, WeighsTheMotionAgainstTheMasks) {
  // The limits on areas grow with the scale: 400 becomes 1600 at scale 4, 2000 becomes 8000 and
  // 5000 becomes 20000. The shrinking of the mask is a ratio: 9800 of 10000 is still allowed and
  // 9799 is not. With 200 of 1000 moving pixels on the person, even a mask that halves brings no
  // keyframe.
  const struct {
    const char* name;
    MotionAreas areas;
    float scale;
    bool keyframe;
  } rows[] = {
      {"hardly a mask", {0, 0, 399, 399}, 1, true},
      {"just enough mask", {0, 0, 400, 400}, 1, false},
      {"hardly a mask at the large size", {0, 0, 1599, 1599}, 4, true},
      {"some motion, on the person", {1000, 1000, 10000, 10000}, 1, false},
      {"some motion, half of it beside", {1000, 500, 10000, 10000}, 1, true},
      {"motion that only grazes the person", {1000, 200, 10000, 5000}, 1, false},
      {"the mask shrank by 2 %", {1000, 1000, 10000, 9800}, 1, false},
      {"the mask shrank by more", {1000, 1000, 10000, 9799}, 1, true},
      {"much motion, on the person", {2001, 2001, 10000, 10000}, 1, true},
      {"not quite much motion", {2000, 2000, 10000, 10000}, 1, false},
      {"the same at the large size", {8000, 8000, 40000, 40000}, 4, false},
      {"much motion beside a small person", {3000, 0, 4999, 4999}, 1, true},
      {"much motion beside a large person", {3000, 0, 5000, 5000}, 1, false},
      {"a small person at the large size", {9000, 0, 19999, 19999}, 4, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ExceedsKeyframeLimits(row.areas, row.scale), row.keyframe) << row.name;
  }
}

TEST(KeyframeDecision, CountsErodedMotionAndSumsInSinglePrecision) {
  Image image(512, 288);
  const auto paint = [&](int left, int top, int size, uint8_t luma) {
    // Writes byte 1 of each pixel, which is what serves as luma in a BGRA frame.
    for (int i = 0; i < size * size; ++i) image.Pixel(left + i % size, top + i / size)[1] = luma;
  };
  paint(300, 100, 5, 10);
  KeyframeDecision decision(512 * 288, 4);
  decision.StoreLuma(image.frame);
  paint(300, 100, 5, 0);  // Darker by 10: leaves 3 x 3.
  // Pixels beyond the picture's edge count as still; otherwise 3 x 3 would remain here.
  paint(0, 0, 4, 10);     // In the corner: leaves 2 x 2.
  // A difference of 9 is no motion, while the 10 above is. The 2 x 2 patch after it differs by far
  // more but erodes to nothing.
  paint(50, 50, 20, 9);
  paint(100, 50, 2, 255);

  const std::vector<uint8_t> keyframeMask(512 * 288, 255), currentMask(512 * 288, 51);
  float sum = 0;
  for (const uint8_t value : keyframeMask) sum += value;
  // Adding floats one by one starts to round beyond 2^24 = 16777216, and this sum passes 37
  // million. The check makes sure that the two ways of summing really differ here, or the
  // comparison below would prove nothing.
  ASSERT_NE(sum, 255.0f * 512 * 288);

  const MotionAreas areas = decision.Measure(image.frame, keyframeMask.data(), currentMask.data());
  // 3 x 3 from the first patch and 2 x 2 from the corner: 9 + 4 = 13.
  EXPECT_EQ(areas.moving, 13);
  EXPECT_EQ(areas.movingOnPerson, 13);
  EXPECT_EQ(areas.keyframeMask, sum / 255);
  EXPECT_EQ(areas.currentMask, 51.0f * 512 * 288 / 255);
}

TEST(ComputeLuma, WeighsTheColoursOfArgbOnly) {
  Image image(6, 1, PIXEL_ARGB);
  const uint8_t pixels[] = {9, 255, 255, 255, 9, 0, 0, 0,   9, 255, 0,   0,
                            9, 0,   255, 0,   9, 0, 0, 255, 9, 128, 128, 128};
  std::ranges::copy(pixels, image.bytes.begin());
  std::vector<uint8_t> luma(6);
  ComputeLuma(image.frame, luma);
  EXPECT_THAT(luma, ElementsAre(235, 16, 81, 144, 40, 125));
  // In this format byte 1 is taken as it is, without weights: red gives 255, green and blue give
  // 0.
  image.frame.pixelFormat = PIXEL_ARGB_ALT;
  ComputeLuma(image.frame, luma);
  EXPECT_THAT(luma, ElementsAre(255, 0, 255, 0, 0, 128));
}

TEST(ResampleMask, TakesBytesAsTheyAreAndClampsFloats) {
  MaskResampler resampler({.rows = 1, .columns = 2, .step = 2});
  std::vector<uint8_t> plane(8), bytes{0, 1, 2, 3, 4, 5, 6, 200};
  resampler.ResampleMask({TensorType::U8, bytes.data(), 8}, plane);
  // The input is four channels of two cells, laid out channel by channel. Each cell becomes a 2 x
  // 2 block, so the first output row takes channels 0 and 1 in turn: bytes 0, 2, 1, 3.
  EXPECT_THAT(plane, ElementsAre(0, 2, 1, 3, 4, 6, 5, 200));
  std::vector<float> floats{0.5f, 1.2f, 1, -0.1f, NAN, -INFINITY, INFINITY, 3e9f};
  resampler.ResampleMask({TensorType::F32, floats.data(), 8}, plane);
  // The values appear in the same shuffled order. 0.5 * 255 = 127.5 is cut to 127, and NAN becomes
  // 0.
  EXPECT_THAT(plane, ElementsAre(127, 255, 255, 0, 0, 255, 0, 255));
}

TEST(RefineMask, LeavesTheMatteAloneUpToThreeHundredStrayPixels) {
  std::vector<uint8_t> matte(64 * 8), temporal(64 * 8);
  std::fill_n(matte.begin(), 300, 255);
  MaskRefiner refiner(64, 8);
  // The temporal mask is empty, so every matte pixel that is not 0 is a stray one.
  refiner.RefineMask(matte, temporal);
  EXPECT_EQ(std::ranges::count(matte, 255), 300);
  // The 301st stray pixel. A value of 1 counts as much as 255, and the whole matte is cleared.
  matte.back() = 1;
  refiner.RefineMask(matte, temporal);
  EXPECT_EQ(std::ranges::max(matte), 0);
}

}  // namespace
}  // namespace ns_qim::test
