/*
 * Scalar models of the kernels, worked out one pixel at a time, that define the exact bytes and
 * totals a form must give. EachPixel drives nearly all of them, with SumOver, MapPlane and
 * FoldWindow adding totals, in-place curves and neighbourhoods on top. Rounding is part of the
 * result, so some formulas differ between arm64 and other targets. Strides count elements of the
 * pointer's type, not bytes.
 */
#include "tests/kernels/references.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>

namespace ns_qim::test::reference {
namespace {

// Visits row by row; a size of zero or less visits nothing. The coordinates are intptr_t so that
// offsets are worked out at pointer width.
template <typename Visit>
void EachPixel(int w, int h, Visit visit) {
  for (intptr_t y = 0; y < h; ++y) {
    for (intptr_t x = 0; x < w; ++x) visit(x, y);
  }
}

template <typename Term>
uint32_t SumOver(int w, int h, Term term) {
  // Unsigned, so a total past 2^32 wraps round instead of being undefined.
  uint32_t total = 0;
  EachPixel(w, h, [=, &total](auto x, auto y) { total += term(x, y); });
  return total;
}

template <typename Curve>
void MapPlane(uint8_t* plane, intptr_t stride, int w, int h, Curve curve) {
  // Each result depends on its own pixel alone, so writing in place is sound. The clamp lets
  // curves return values outside a byte.
  EachPixel(w, h, [=](auto x, auto y) {
    plane[y * stride + x] = std::clamp(curve(plane[y * stride + x]), 0, 255);
  });
}

// Folds the square window around a pixel, starting from first.
template <int Radius, typename Fold>
int FoldWindow(const uint8_t* centre, intptr_t stride, int first, Fold fold) {
  // Reads Radius pixels beyond the centre on every side, so the source needs a readable border
  // that wide, and a destination must not overlap it.
  for (int dy = -Radius; dy <= Radius; ++dy) {
    for (int dx = -Radius; dx <= Radius; ++dx) first = fold(first, int{centre[dy * stride + dx]});
  }
  return first;
}

template <int Radius>
void Erode(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride, int w, int h) {
  // Starting from 255, the largest byte, leaves the minimum to the window's pixels.
  EachPixel(w, h, [=](auto x, auto y) {
    dst[y * dstStride + x] =
        FoldWindow<Radius>(src + y * srcStride + x, srcStride, 255, std::ranges::min);
  });
}

// std::fma rounds once, after the addition, while a separate product may be rounded first. The
// last bit can differ, which is enough to change a byte after truncation.
float MultiplyAdd(float a, float b, float c) { return kArm64 ? std::fma(a, b, c) : a * b + c; }

void BlendWith(const uint8_t* prev, uint8_t* cur, int count, int prevWeight, int curWeight,
               int scale) {
  // Current pixels below 14 or above 241 are kept as they are. The scale stands for division by
  // the sum of the weights, in 1/65536 units.
  for (int i = 0; i < count; ++i) {
    if (cur[i] >= 14 && cur[i] <= 241)
      cur[i] = ((prevWeight * prev[i] + curWeight * cur[i]) * scale) >> 16;
  }
}

int WeightedMean(const uint8_t* pixels, const uint16_t* weights, intptr_t step) {
  int sum = 0, total = 0;
  for (int i = 0; i < 5; ++i) {
    sum += pixels[i * step] * weights[i * step];
    total += weights[i * step];
  }
  // Five zero weights give 0 rather than a division by zero.
  return total == 0 ? 0 : sum / total;
}

int Highlight(int v) {
  // Zero up to 128, then a square curve that reaches 127 * 127 / 512 = 31 at 255.
  const int d = std::max(v, 128) - 128;
  return d * d / 512;
}

// A gain of 64 means one. With v 100, black 16 and gain 80 the result is 84 * 80 / 64 = 105.
int Level(int v, int black, int gain) { return std::min(std::max(v - black, 0) * gain / 64, 255); }

// Columns after the last whole block belong to a block that ends with the row.
template <int Block>
void TableLevels(uint8_t* plane, intptr_t stride, int w, int h, const uint8_t* black,
                 const uint16_t* gain) {
  EachPixel(w, h, [=](auto x, auto y) {
    // With w 40 and blocks of 16, columns 32 to 39 take entries 8 to 15, not 0 to 7.
    const size_t j = x < w / Block * Block ? x % Block : x - (w - Block);
    // Black has an entry for each column of the block, but gain has eight for every 16 columns:
    // columns 0 and 8 share gain[0], and 16 and 24 share gain[8].
    plane[y * stride + x] = Level(plane[y * stride + x], black[j], gain[j % 8 + 8 * (j / 16)]);
  });
}

// The weights 256 * as and ad * (256 - as) add up to d for a single pixel. For chroma the three
// averages are rounded and taken separately, so the quotient can pass 255 and the cap is needed.
int Over(int source, int destination, int as, int ad, int d) {
  if (d == 0) return 0;
  const int n = 256 * source * as + destination * ad * (256 - as);
  return std::min<int>(kArm64 ? std::lround(float(n) / float(d)) : (n + d / 2) / d, 255);
}

}  // namespace

void FloatsToBytes(uint8_t* dst, int64_t dstStride, const float* src, int64_t srcStride, int32_t w,
                   int32_t h, float scale, float bias) {
  EachPixel(w, h, [=](auto x, auto y) {
    // The product is truncated, so 2.9 gives 2. NaN is tested first because clamp would let it
    // through and its conversion to int is undefined.
    const float t = MultiplyAdd(src[y * srcStride + x], scale, bias);
    dst[y * dstStride + x] = std::isnan(t) ? 0 : int(std::clamp(t, 0.0f, 255.0f));
  });
}

void BytesToFloats(float* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w,
                   int32_t h, float scale, float bias) {
  EachPixel(w, h, [=](auto x, auto y) {
    dst[y * dstStride + x] = MultiplyAdd(src[y * srcStride + x], scale, bias);
  });
}

void RoundToBytes(uint8_t* dst, int64_t dstStride, const float* src, int64_t srcStride, int32_t w,
                  int32_t h) {
  EachPixel(w, h, [=](auto x, auto y) {
    const float t = src[y * srcStride + x];
    // In the default rounding mode ties go to the even number: 2.5 gives 2 and 3.5 gives 4.
    dst[y * dstStride + x] = std::isnan(t) ? 0 : int(std::nearbyint(std::clamp(t, 0.0f, 255.0f)));
  });
}

void Normalise(float* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w,
               int32_t h, float mean, float deviation) {
  EachPixel(w, h, [=](auto x, auto y) {
    // A real division; multiplying by the reciprocal could round differently.
    dst[y * dstStride + x] = (float(src[y * srcStride + x]) - mean) / deviation;
  });
}

// Colour c of pixel x in row y of four-byte pixels.
float ColourOf(const uint8_t* src, int64_t srcStride, const PixelChannels& channels, intptr_t x,
               intptr_t y, int c) {
  const uint8_t byte = src[y * srcStride + 4 * x + channels.byteOf[c]];
  return (float(byte) - channels.mean[c]) / channels.deviation[c];
}

void Split(float* dst, int64_t dstStride, int64_t planeStride, const uint8_t* src,
           int64_t srcStride, int32_t w, int32_t h, const PixelChannels& channels) {
  // The three colours go to separate planes, planeStride floats apart.
  EachPixel(w, h, [&](auto x, auto y) {
    for (int c = 0; c < 3; ++c) {
      dst[c * planeStride + y * dstStride + x] = ColourOf(src, srcStride, channels, x, y, c);
    }
  });
}

void Interleave(float* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w,
                int32_t h, const PixelChannels& channels) {
  EachPixel(w, h, [&](auto x, auto y) {
    for (int c = 0; c < 3; ++c) {
      dst[y * dstStride + 3 * x + c] = ColourOf(src, srcStride, channels, x, y, c);
    }
  });
}

void Merge(uint8_t* dst, int64_t dstStride, const uint8_t* const src[3],
           const int64_t srcStrides[3], int32_t w, int32_t h) {
  EachPixel(w, h, [=](auto x, auto y) {
    // Byte 0 of each pixel is cleared and the three planes fill bytes 1 to 3, the same bytes that
    // Luma reads.
    dst[y * dstStride + 4 * x] = 0;
    for (int c = 0; c < 3; ++c) dst[y * dstStride + 4 * x + 1 + c] = src[c][y * srcStrides[c] + x];
  });
}

void Luma(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t w,
          int32_t h) {
  EachPixel(w, h, [=](auto x, auto y) {
    const uint8_t* pixel = src + y * srcStride + 4 * x;
    // White gives 0.859 * 255 + 16 = 235.045, stored as 235, so no clamp is needed. Regrouping the
    // sum could change the truncated byte.
    const double luma = 0.257 * pixel[1] + 0.504 * pixel[2] + 0.098 * pixel[3] + 16.0;
    dst[y * dstStride + x] = static_cast<uint8_t>(luma);
  });
}

void Box(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride, int32_t w,
         int32_t h) {
  EachPixel(w, h, [=](auto x, auto y) {
    // Multiplying by 28.5 / 256 stands for dividing by nine. A white window sums to 2295 and gives
    // 65407 >> 8 = 255, with the value before the shift still within 16 bits.
    const int sum = FoldWindow<1>(src + y * srcStride + x, srcStride, 0, std::plus());
    dst[y * dstStride + x] = (28 * sum + (sum >> 1)) >> 8;
  });
}

void Maximum(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride, int32_t w,
             int32_t h) {
  EachPixel(w, h, [=](auto x, auto y) {
    dst[y * dstStride + x] = FoldWindow<1>(src + y * srcStride + x, srcStride, 0, std::ranges::max);
  });
}

void Minimum(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride, int32_t w,
             int32_t h) {
  Erode<1>(dst, dstStride, src, srcStride, w, h);
}

void Blend(const uint8_t* prev, uint8_t* cur, int32_t w, int32_t h) {
  // The rounding of the scale shows: for prev 100 and cur 200, 7 to 3 gives 1300 * 6554 >> 16 =
  // 130, while 6553 in Blend7To3 gives 129.
  kArm64 ? BlendWith(prev, cur, w * h, 3, 2, 13107) : BlendWith(prev, cur, w * h, 7, 3, 6554);
}

void Blend7To3(const uint8_t* prev, uint8_t* cur, int32_t w, int32_t h) {
  BlendWith(prev, cur, w * h, 7, 3, 6553);
}

void BoxInPlace(uint8_t* scratch, uint8_t* plane, intptr_t, int32_t w, int32_t h) {
  // Coordinates are clamped to the image, so no border is needed. Results wait in scratch, which
  // must hold w * h bytes, because later pixels still need the unfiltered neighbours.
  EachPixel(w, h, [=](int x, int y) {
    int sum = 0;
    for (int row = y - 1; row <= y + 1; ++row) {
      const uint8_t* p = plane + std::clamp(row, 0, h - 1) * w;
      sum += p[std::max(x - 1, 0)] + p[x] + p[std::min(x + 1, w - 1)];
    }
    scratch[y * w + x] = (sum * 7282) >> 16;
  });
  std::copy_n(scratch, w * h, plane);
}

void Stretch(uint8_t* buffer, int32_t w, int32_t h) {
  // Values up to 116 become 0 and values from 193 become 255, with a slope of 53 / 16 between.
  MapPlane(buffer, w, w, h, [](int v) { return (53 * v - 6144) / 16; });
}

void StretchGain2(uint8_t* buffer, int32_t w, int32_t h) {
  // This is 2 * v - 128, so 64 gives 0 and 192 already reaches the cap.
  MapPlane(buffer, w, w, h, [](int v) { return (8 * v - 512) / 4; });
}

void WeightedH(const uint8_t* src, uint8_t* dst, const uint16_t* weights, int32_t w, int32_t h) {
  // Rows are w + 4 apart and all h + 4 are filtered, which gives WeightedV its two extra rows
  // above and below. Each mean goes to the middle of its five columns, leaving two untouched at
  // either end.
  EachPixel(w, h + 4, [=](auto x, auto y) {
    const intptr_t first = y * (w + 4) + x;
    dst[first + 2] = WeightedMean(src + first, weights + first, 1);
  });
}

void WeightedV(uint8_t* dst, const uint8_t* src, const uint16_t* weights, int32_t w, int32_t h) {
  EachPixel(w, h, [=](auto x, auto y) {
    // Skips the two side columns; the five rows from y to y + 4 are centred on row y + 2. The
    // output is packed, w bytes to a row.
    const intptr_t first = y * (w + 4) + x + 2;
    dst[y * w + x] = WeightedMean(src + first, weights + first, w + 4);
  });
}

void KeyMask(uint8_t* mask, intptr_t maskStride, const uint8_t* luma, const uint8_t* u,
             const uint8_t* v, intptr_t yStride, int32_t w, int32_t h) {
  EachPixel(w / 2, h / 2, [=](auto x, auto y) {
    const uint8_t* p = luma + 2 * y * yStride + 2 * x;
    // The darkest of the four luma pixels stands for the block that shares one chroma pair. The
    // mask is half size, and an odd last row or column is left out.
    const int m = std::min(std::min(p[0], p[1]), std::min(p[yStride], p[yStride + 1]));
    const int cb = u[y * (yStride / 2) + x], cr = v[y * (yStride / 2) + x];
    // Luma 200 with chroma 30 and 40 gives 0 through the sum alone, as 70 is below 78.
    mask[y * maskStride + x] = (m < 78 && cb < 78 && cr < 78) || cb + cr < 78 ? 0 : 255;
  });
}

void Erode3(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride) {
  Erode<1>(dst, dstStride, src, srcStride, 32, 16);
}

void Erode5(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride) {
  Erode<2>(dst, dstStride, src, srcStride, 32, 16);
}

void Erode7(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride) {
  Erode<3>(dst, dstStride, src, srcStride, 32, 16);
}

uint32_t Combine(uint8_t* dst, intptr_t dstStride, const uint8_t* a, intptr_t aStride,
                 const uint8_t* b, intptr_t bStride, const uint8_t* c, intptr_t cStride,
                 const float* k, int32_t w, int32_t h) {
  return SumOver(w, h, [=](auto x, auto y) {
    float t = a[y * aStride + x] * k[0];
    t = MultiplyAdd(b[y * bStride + x], k[1], t);
    t = MultiplyAdd(c[y * cStride + x], k[2], t);
    // The offset k[3] is added last and the result truncated, so 7.9 becomes 7 and then 0. The
    // total adds the bytes stored, not the values before the limits.
    const int n = int(t + k[3]);
    return dst[y * dstStride + x] = n < 8 ? 0 : std::min(n, 255);
  });
}

uint32_t Sum(const uint8_t* src, intptr_t stride, int32_t w, int32_t h) {
  return SumOver(w, h, [=](auto x, auto y) { return src[y * stride + x]; });
}

uint32_t SumSquares(const uint8_t* src, intptr_t stride, int32_t w, int32_t h) {
  return SumOver(w, h, [=](auto x, auto y) { return src[y * stride + x] * src[y * stride + x]; });
}

uint32_t SumProducts(const uint8_t* a, intptr_t aStride, const uint8_t* b, intptr_t bStride,
                     int32_t w, int32_t h) {
  return SumOver(w, h, [=](auto x, auto y) { return a[y * aStride + x] * b[y * bStride + x]; });
}

uint32_t AbsDeviation(uint16_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                      uint8_t reference, int32_t w, int32_t h) {
  return SumOver(w, h, [=](auto x, auto y) {
    return dst[y * dstStride + x] = std::abs(src[y * srcStride + x] - reference);
  });
}

void Integral(uint32_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride, int32_t w,
              int32_t h) {
  for (intptr_t y = 0; y < h; ++y) {
    uint32_t sum = 0;
    for (intptr_t x = 0; x < w; ++x) {
      sum += src[y * srcStride + x];
      // Reads the row before dst, which the caller must have set: zeros start a new integral, and
      // earlier sums are carried on. Over a zero row, pixels 1, 2 and 3, 4 give 1, 3 and 4, 10.
      dst[y * dstStride + x] = dst[(y - 1) * dstStride + x] + sum;
    }
  }
}

void ZeroWhereMask(uint8_t* plane, intptr_t stride, const uint8_t* mask, intptr_t maskStride,
                   int32_t w, int32_t h) {
  // An odd last row is left alone, and only a mask of exactly 255 clears a pixel.
  EachPixel(w, h - h % 2, [=](auto x, auto y) {
    if (mask[y * maskStride + x] == 255) plane[y * stride + x] = 0;
  });
}

void Compress(uint8_t* plane, intptr_t stride, int32_t w, int32_t h) {
  // Takes 255 down to 224. Expand does not undo this exactly: it turns 224 into 242.
  MapPlane(plane, stride, w, h, [](int v) { return v - Highlight(v); });
}

void Expand(uint8_t* plane, intptr_t stride, int32_t w, int32_t h) {
  MapPlane(plane, stride, w, h, [](int v) { return v + Highlight(v); });
}

void Levels16(uint8_t* plane, intptr_t stride, int32_t w, int32_t h, const uint8_t* black,
              const uint16_t* gain) {
  TableLevels<16>(plane, stride, w, h, black, gain);
}

void Levels32(uint8_t* plane, intptr_t stride, int32_t w, int32_t h, const uint8_t* black,
              const uint16_t* gain) {
  TableLevels<32>(plane, stride, w, h, black, gain);
}

void UniformLevels(uint8_t* plane, intptr_t stride, int32_t w, int32_t h, const uint8_t* black,
                   const uint16_t* gain) {
  // The first entry of each table serves every column, and planes narrower than 16 are left
  // unchanged.
  if (w >= 16) MapPlane(plane, stride, w, h, [=](int v) { return Level(v, *black, *gain); });
}

void Composite(uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, uint8_t* dstAlpha, intptr_t dstStride,
               const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
               const uint8_t* srcAlpha, intptr_t srcStride, int32_t w, int32_t h) {
  EachPixel(w / 2, h / 2, [=](auto x, auto y) {
    // Starting at 2 makes the later division by four round to nearest.
    int sumAs = 2, sumAd = 2, sumD = 2;
    EachPixel(2, 2, [&](auto dx, auto dy) {
      const intptr_t to = (2 * y + dy) * dstStride + 2 * x + dx;
      const intptr_t from = (2 * y + dy) * srcStride + 2 * x + dx;
      // Both alphas are read before dstAlpha is overwritten. Two alphas of 128 give d = 49152,
      // stored as 192.
      const int as = srcAlpha[from], ad = dstAlpha[to], d = 256 * (as + ad) - as * ad;
      dstY[to] = Over(srcY[from], dstY[to], as, ad, d);
      dstAlpha[to] = d / 256;
      sumAs += as;
      sumAd += ad;
      sumD += d;
    });
    const intptr_t to = y * (dstStride / 2) + x, from = y * (srcStride / 2) + x;
    dstU[to] = Over(srcU[from], dstU[to], sumAs / 4, sumAd / 4, sumD / 4);
    dstV[to] = Over(srcV[from], dstV[to], sumAs / 4, sumAd / 4, sumD / 4);
  });
}

void Unpremultiply(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride,
                   int32_t w, int32_t h) {
  EachPixel(w, h, [=](auto x, auto y) {
    const uint8_t* in = src + y * srcStride + 4 * x;
    uint8_t* out = dst + y * dstStride + 4 * x;
    const int alpha = in[3];
    // Alpha 0 clears the colours and avoids dividing by zero. A colour equal to its alpha gives
    // 256, hence the cap.
    for (int i = 0; i < 3; ++i) out[i] = alpha == 0 ? 0 : std::min(256 * in[i] / alpha, 255);
    out[3] = alpha;
  });
}

void Add(uint8_t* dst, intptr_t dstStride, const uint8_t* src, intptr_t srcStride, int32_t w,
         int32_t h) {
  // Wraps modulo 256 instead of saturating: 200 + 100 gives 44.
  EachPixel(w, h, [=](auto x, auto y) { dst[y * dstStride + x] += src[y * srcStride + x]; });
}

}  // namespace ns_qim::test::reference
