// Examples worked by hand, which anchor the references that every form is compared with.

#include "tests/kernels/references.h"

#include <gmock/gmock.h>

#include <cmath>
#include <vector>

namespace ns_qim::test::reference {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::ElementsAre;

TEST(References, ConversionClampsAndTruncates) {
  const float floats[] = {0.0f, 0.5f, 1.0f, 1.2f, -0.1f, NAN, INFINITY, 1e10f};
  Bytes bytes(8);
  // With scale 255 and offset 0, 0.5 becomes 127.5 and is cut to 127. Results outside 0 to 255
  // clamp, infinity included, and NaN gives 0.
  FloatsToBytes(bytes.data(), 0, floats, 0, 8, 1, 255, 0);
  EXPECT_EQ(bytes, (Bytes{0, 127, 255, 255, 0, 0, 255, 255}));

  float back[2];
  // The offset is added after scaling: 127 * 0.5 - 1 = 62.5.
  BytesToFloats(back, 0, bytes.data(), 0, 2, 1, 0.5f, -1);
  EXPECT_THAT(back, ElementsAre(-1.0f, 62.5f));
}

TEST(References, TheTwoBoxFiltersRoundDifferently) {
  Bytes plane(9, 255), scratch(9);
  plane[4] = 254;
  // The nine pixels sum to 2294, and 2294 / 9 = 254.9. Box rounds that to 255, while BoxInPlace
  // cuts it to 254.
  Box(scratch.data(), 0, &plane[4], 3, 1, 1);
  EXPECT_EQ(scratch[0], 255);
  BoxInPlace(scratch.data(), plane.data(), 0, 3, 3);
  EXPECT_EQ(plane, Bytes(9, 254));

  plane = {255, 0, 0, 0, 0, 0, 0, 0, 0};
  Box(scratch.data(), 0, &plane[4], 3, 1, 1);
  EXPECT_EQ(scratch[0], 28);
  // Windows that cross the border repeat the edge pixels. The corner therefore counts its own 255
  // four times, 1020 / 9 = 113, its direct neighbours count it twice, 510 / 9 = 56, and the centre
  // once, 28.
  BoxInPlace(scratch.data(), plane.data(), 0, 3, 3);
  EXPECT_EQ(plane, (Bytes{113, 56, 0, 56, 28, 0, 0, 0, 0}));
}

TEST(References, ExtremesSpreadByTheirRadius) {
  const uint8_t window[] = {9, 5, 5, 5, 5, 5, 5, 5, 2};
  uint8_t out = 0;
  // The extremes sit at opposite corners of the window, so a filter that left out the diagonals
  // would answer 5.
  Maximum(&out, 0, window + 4, 3, 1, 1);
  EXPECT_EQ(out, 9);
  Minimum(&out, 0, window + 4, 3, 1, 1);
  EXPECT_EQ(out, 2);

  // A zero in the margin, at column -1 of row 5.
  constexpr int kStride = 38;
  // A block of 32 by 16 with a margin of 3 on each side, which the largest radius needs: 38
  // columns and 22 rows.
  Bytes source(kStride * 22, 255), block(32 * 16);
  uint8_t* origin = &source[3 * kStride + 3];
  origin[5 * kStride - 1] = 0;
  for (const auto& [erode, radius] : {std::pair{&Erode3, 1}, {&Erode5, 2}, {&Erode7, 3}}) {
    erode(block.data(), 32, origin, kStride);
    // From column -1 the zero reaches columns 0 to radius - 1 and radius rows either way, so
    // radius 2 clears 2 * 5 = 10 pixels. The next check is the far corner of that rectangle, which
    // a round window would miss.
    EXPECT_EQ(std::ranges::count(block, 0), radius * (2 * radius + 1));
    EXPECT_EQ(block[(5 + radius) * 32 + radius - 1], 0);
  }
}

TEST(References, BlendChangesOnlyUndecidedPixels) {
  const Bytes prev = {0, 0, 0, 0, 100};
  // Both kernels overwrite the current plane, so the second one needs its own copy, taken before
  // the first runs.
  Bytes cur = {13, 14, 241, 242, 100}, other = cur;
  Blend(prev.data(), cur.data(), 5, 1);
  // 13 and 242 pass through, and 14 and 241 are the outermost values that blend. Over a previous
  // 0, 241 keeps about four tenths on arm64 and three tenths elsewhere. Equal inputs of 100 can
  // still lose one to truncation.
  EXPECT_EQ(cur, (kArm64 ? Bytes{13, 5, 96, 242, 99} : Bytes{13, 4, 72, 242, 100}));
  Blend7To3(prev.data(), other.data(), 5, 1);
  EXPECT_EQ(other, (Bytes{13, 4, 72, 242, 99}));
}

TEST(References, ToneCurves) {
  Bytes v = {116, 117, 128, 154, 192, 193};
  Stretch(v.data(), 3, 2);
  // The values fit a rise of 255 / 77 per step above 116, rounded: 128 lies 12 steps up, which
  // makes 39.7 and is stored as 40.
  EXPECT_EQ(v, (Bytes{0, 3, 40, 126, 252, 255}));
  v = {64, 65, 128, 191, 192};
  StretchGain2(v.data(), 5, 1);
  // Twice the distance above 64, saturated: 191 gives 254, and 192 would give 256.
  EXPECT_EQ(v, (Bytes{0, 2, 128, 254, 255}));
  v = {5, 128, 192, 255};
  Compress(v.data(), 0, 4, 1);
  // Values up to 128 stay as they are here, and brighter ones lose more the higher they lie: 8 at
  // 192 and 31 at 255.
  EXPECT_EQ(v, (Bytes{5, 128, 184, 224}));
  v = {192, 224, 233, 234, 255};
  Expand(v.data(), 0, 5, 1);
  // The opposite direction gains 8 at 192 and 18 at 224, and reaches 255 from 234 on.
  EXPECT_EQ(v, (Bytes{200, 242, 254, 255, 255}));
}

TEST(References, LevelsFollowTheirTables) {
  Bytes black(32, 16);
  std::vector<uint16_t> gain(16, 64);
  gain[7] = 128;
  gain[8] = 0;
  // A gain of 64 stands for one: (116 - 16) * 64 / 64 = 100. The doubled gain 7 then shows as 200
  // and the zero gain 8 as 0, which reveals the gain that each column used.
  const auto levelled = [&](LevelsKernel* levels, int w) {
    Bytes row(w, 116);
    levels(row.data(), 0, w, 1, black.data(), gain.data());
    return row;
  };
  const auto hundredsExcept = [](int w, std::initializer_list<std::pair<int, uint8_t>> others) {
    Bytes row(w, 100);
    for (const auto& [x, value] : others) row[x] = value;
    return row;
  };
  // Column 16 is the last of a block that starts at column 1.
  EXPECT_EQ(levelled(Levels16, 17), hundredsExcept(17, {{7, 200}, {15, 200}, {16, 200}}));
  // Each half of the 32 columns runs twice through eight gains: columns 7 and 15 use gain 7,
  // columns 16 and 24 use gain 8.
  EXPECT_EQ(levelled(Levels32, 32), hundredsExcept(32, {{7, 200}, {15, 200}, {16, 0}, {24, 0}}));
  // One gain serves the whole row, so the odd entries 7 and 8 leave no trace. A row of 15 is not
  // touched at all.
  EXPECT_EQ(levelled(UniformLevels, 16), Bytes(16, 100));
  EXPECT_EQ(levelled(UniformLevels, 15), Bytes(15, 116));
}

TEST(References, WeightedMeansTruncateAndIgnoreEmptyWindows) {
  // The padded plane of a single pixel, with weights in its middle row and its middle column.
  Bytes pixels(25, 99), out(25, 7);
  std::vector<uint16_t> weights(25);
  for (int i = 0; i < 5; ++i) {
    pixels[10 + i] = pixels[5 * i + 2] = 10 * (i + 1);
    weights[10 + i] = weights[5 * i + 2] = i + 1;
  }
  // The mean is (10 + 40 + 90 + 160 + 250) / 15 = 36.7, cut to 36. The 99s have weight 0 and must
  // not count.
  WeightedV(out.data(), pixels.data(), weights.data(), 1, 1);
  EXPECT_EQ(out[0], 36);

  weights[2] = 0;
  // Here the destination is the second argument, where WeightedV has it first. The rows of the
  // margin are filtered as well: row 0 has no weight left and gives 0, row 4 has only its 50.
  WeightedH(pixels.data(), out.data(), weights.data(), 1, 1);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[12], 36);
  EXPECT_EQ(out[22], 50);
}

TEST(References, KeyMaskThresholdsAreStrict) {
  // Columns 0 and 1 of the mask differ only in the top left luma of their two-by-two block, 77
  // against 78, and columns 2 and 3 only in v, 37 against 38. The 200s beside the 77 do not lift
  // it over the threshold.
  const Bytes luma = {77,  200, 78,  200, 255, 255, 255, 255, 0, 0,
                      200, 200, 200, 200, 255, 255, 255, 255, 0, 0};
  const Bytes u = {77, 77, 40, 40, 0}, v = {77, 77, 37, 38, 78};
  Bytes mask(5);
  KeyMask(mask.data(), 0, luma.data(), u.data(), v.data(), 10, 10, 2);
  EXPECT_EQ(mask, (Bytes{0, 255, 0, 255, 255}));
}

TEST(References, CombinationClearsSmallResultsAndTotalsTheRest) {
  const Bytes a = {201, 31, 32, 255}, b = {100, 0, 0, 255}, c = {50, 0, 0, 255};
  const float k[] = {0.25f, 0.5f, 0.5f, 0};
  Bytes out(4);
  // The first pixel is 50.25 + 50 + 25 = 125.25. The second, 7.75, is cleared, the third, exactly
  // 8, stays, and the last saturates. The total is taken from the stored bytes: 125 + 0 + 8 + 255.
  EXPECT_EQ(Combine(out.data(), 0, a.data(), 0, b.data(), 0, c.data(), 0, k, 4, 1), 388u);
  EXPECT_EQ(out, (Bytes{125, 0, 8, 255}));
}

TEST(References, Reductions) {
  const uint8_t plane[] = {1, 2, 3, 4}, other[] = {2, 0, 1, 3};
  uint16_t deviations[4];
  EXPECT_EQ(Sum(plane, 2, 2, 2), 10u);
  EXPECT_EQ(SumSquares(plane, 2, 2, 2), 30u);
  EXPECT_EQ(SumProducts(plane, 2, other, 2, 2, 2), 17u);
  // The deviations are taken from 2, and their sum is returned.
  EXPECT_EQ(AbsDeviation(deviations, 2, plane, 2, 2, 2, 2), 4u);
  EXPECT_THAT(deviations, ElementsAre(1, 0, 1, 2));
}

TEST(References, IntegralContinuesTheRowAbove) {
  const uint8_t plane[] = {1, 2, 3, 4, 5, 6};
  uint32_t table[9] = {10, 10, 10};
  // The kernel reads the row before the pointer it is given, so that row must exist and be filled.
  // The last entry is 10 plus all six pixels, 31.
  Integral(table + 3, 3, plane, 3, 3, 2);
  EXPECT_THAT(table, ElementsAre(10, 10, 10, 11, 13, 16, 15, 22, 31));
}

TEST(References, ZeroingLeavesALastOddRow) {
  const Bytes mask = {255, 254, 0, 255, 255, 255};
  Bytes plane(6, 9);
  // Only a mask of exactly 255 clears, as 254 shows. Row 2 has no partner and keeps its 9s under a
  // full mask.
  ZeroWhereMask(plane.data(), 2, mask.data(), 2, 2, 3);
  EXPECT_EQ(plane, (Bytes{0, 9, 9, 0, 9, 9}));
}

TEST(References, CompositingAveragesAlphaForChroma) {
  struct Block {
    Bytes y, alpha;
    uint8_t u, v;
  };
  const auto over = [](const Block& s, Block d) {
    Composite(d.y.data(), &d.u, &d.v, d.alpha.data(), 2, s.y.data(), &s.u, &s.v, s.alpha.data(), 2,
              2, 2);
    return d;
  };
  const Block mixed = over({{0, 255, 200, 9}, {255, 255, 128, 0}, 0, 0},
                           {{255, 0, 100, 9}, {255, 255, 128, 0}, 0, 0});
  // Even an opaque source lets one step of the destination through, hence 1 and 254. The third
  // pixel is weighted by alpha, (200 * 128 + 100 * 64) / 192 = 166.7, and where both alphas are 0
  // the luma becomes 0.
  EXPECT_EQ(mixed.y, (Bytes{1, 254, 167, 0}));
  EXPECT_EQ(mixed.alpha, (Bytes{255, 255, 192, 0}));

  // One opaque pixel in four carries the source's chroma over a transparent destination, whose 7s
  // leave no trace.
  const Block corner = over({Bytes(4), {255, 0, 0, 0}, 255, 128}, {Bytes(4), Bytes(4), 7, 7});
  EXPECT_EQ(corner.u, 255);
  EXPECT_EQ(corner.v, 129);
}

TEST(References, UnpremultiplyingSaturatesAndAdditionWraps) {
  const Bytes pixels = {200, 100, 50, 100, 128, 64, 0, 255, 1, 2, 3, 0};
  Bytes out(12, 7);
  Unpremultiply(out.data(), 0, pixels.data(), 0, 3, 1);
  // 200 * 255 / 100 saturates and 50 * 255 / 100 = 127.5 rounds up. An alpha of 0 clears the
  // colour instead of dividing by it.
  EXPECT_EQ(out, (Bytes{255, 255, 128, 100, 128, 64, 0, 255, 0, 0, 0, 0}));

  uint8_t sum = 100;
  Add(&sum, 0, pixels.data(), 0, 1, 1);
  // 100 + 200 = 300, which wraps to 300 - 256.
  EXPECT_EQ(sum, 44);
}

}  // namespace
}  // namespace ns_qim::test::reference
