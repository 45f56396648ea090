// The integer matrix product that the quantized convolutions and matrix products share.
//
// out (rows x cols) = lhs (rows x depth) * rhs (depth x cols), of int16 values from which the zero
// points are already taken (so within [-255, 255]), the sums in int32 and wrapping there. Depth
// goes by pairs: it is even, padded with zeros where the operands' is odd. The left operand is
// row-major. The right operand is cut into strips of StripColumns() columns, the last padded with
// zeros, each strip held whole before the next and interleaving each pair of its rows, so that a
// vector instruction multiplies and adds both rows of a pair and the product reads each strip in
// order: element (k, c) lies at PairedIndex(k, c, depth, StripColumns()).
#pragma once

#include <cstdint>

namespace ns_qim::runtime::quantized {

constexpr int64_t PairedDepth(int64_t depth) { return (depth + 1) / 2 * 2; }

constexpr int64_t PaddedColumns(int64_t cols, int64_t strip) {
  return (cols + strip - 1) / strip * strip;
}

// `depth` is the even, padded depth.
constexpr int64_t PairedIndex(int64_t k, int64_t c, int64_t depth, int64_t strip) {
  return c / strip * depth * strip + k / 2 * 2 * strip + 2 * (c % strip) + k % 2;
}

// The quads of depth of the byte product, padded with zero weights.
constexpr int64_t QuadDepth(int64_t depth) { return (depth + 3) / 4 * 4; }

// Element (k, c) of the byte product's right operand; `depth` is QuadDepth's.
constexpr int64_t QuadIndex(int64_t k, int64_t c, int64_t depth, int64_t strip) {
  return c / strip * depth * strip + k / 4 * 4 * strip + 4 * (c % strip) + k % 4;
}

// The width of the strips of the chosen form.
int64_t StripColumns();

// Whether the chosen form multiplies bytes by bytes, as IntegerGemmQuadBytes does.
bool HasQuadProduct();

// Whether signed weights w0, w1 at depths 2j and 2j + 1 can be multiplied by any unsigned bytes
// and summed in int16 without saturating, as the byte product does.
constexpr bool PairFitsBytes(int32_t w0, int32_t w1) {
  return w0 >= -128 && w0 <= 127 && w1 >= -128 && w1 <= 127 &&
         255 * ((w0 < 0 ? -w0 : w0) + (w1 < 0 ? -w1 : w1)) <= 32767;
}

// `depth` is even; `lhsStride` is even too, so that each pair of the left operand is aligned.
void IntegerGemm(int64_t rows, int64_t cols, int64_t depth, const int16_t* lhs, int64_t lhsStride,
                 const int16_t* rhs, int32_t* out, int64_t outStride);

// Brings `count` sums to the output's scale as Requantize does, each first offset by `bias`,
// and stores the low byte of each, which is its INT8 or UINT8 value.
void RequantizeBytes(const int32_t* sums, int64_t count, uint32_t bias, float multiplier,
                     int32_t zeroPoint, int32_t lo, int32_t hi, uint8_t* y);

// How the sums of each row of a product are brought to an INT8 or UINT8 output, as
// RequantizeBytes does: the row's bias and multiplier, and the zero point and range of all.
struct RowScales {
  const uint32_t* bias;
  const float* multiplier;
  int32_t zeroPoint, lo, hi;
};

// IntegerGemm whose sums go to `out` (rows x cols bytes) as `scales` brings them, without
// holding them in memory.
void IntegerGemmBytes(int64_t rows, int64_t cols, int64_t depth, const int16_t* lhs,
                      int64_t lhsStride, const int16_t* rhs, const RowScales& scales, uint8_t* out,
                      int64_t outStride);

// IntegerGemmBytes of signed byte filters (rows x depth, row-major, depth a multiple of 4) by
// unsigned bytes laid out by QuadIndex, for a form that HasQuadProduct. Exact where every pair of
// each filter passes PairFitsBytes.
void IntegerGemmQuadBytes(int64_t rows, int64_t cols, int64_t depth, const int8_t* lhs,
                          int64_t lhsStride, const uint8_t* rhs, const RowScales& scales,
                          uint8_t* out, int64_t outStride);

// The byte product's right operand from four planes of bytes: `strips` whole strips of each, the
// strip of columns from StripColumns() * s on at target + s * step. For a form that
// HasQuadProduct.
void InterleaveQuadStrips(const uint8_t* const* planes, int64_t strips, int64_t step,
                          uint8_t* target);

// One filter over one channel laid out with its padding: extents (z, y, x) of the padded input,
// and per axis the output's extent, the stride, the dilation and the kernel's extent.
//
// Each padded row (z, y) is cut by the stride across, s = stride[2], into s phases of phaseWidth
// values: phase p holds the padded columns p, p + s, p + 2s, ..., then zeros. So every tap reads
// consecutive values for consecutive outputs, and a vector may read past the last output.
struct DepthwiseShape {
  int64_t padded[3];
  int64_t output[3];
  int64_t stride[3];
  int64_t dilation[3];
  int64_t kernel[3];
  int64_t phaseWidth;
  // Sums that may be written past the plane's last, whose values are then undefined.
  int64_t spare;
};

// What a depthwise convolution's sums in scratch hold past the plane, for DepthwiseShape::spare:
// a vector of every form.
constexpr int64_t kDepthwiseSpare = 32;

// Values that a phase holds beyond the padded columns, for the vectors' reads past the end.
constexpr int64_t kPhaseSlack = 16;

constexpr int64_t PhaseWidth(int64_t paddedColumns, int64_t stride) {
  return (paddedColumns + stride - 1) / stride + kPhaseSlack;
}

// sums (the output plane) = the taps of `weights` over `padded`, modulo 2^32.
void DepthwiseSums(const DepthwiseShape& shape, const int16_t* padded, const int16_t* weights,
                   int32_t* sums);

// The scales of a product whose columns are the filters, as of a convolution whose values lie
// channels last: each filter's bias (less the zero point's share where the columns keep it) and
// multiplier, both padded to whole strips; and the output's zero point and range.
struct ColumnScales {
  const uint32_t* bias;
  const float* multiplier;
  int32_t zeroPoint, lo, hi;
  bool finite;  // Whether every multiplier is finite.
};

// Whether the chosen form runs convolutions over unsigned bytes that lie channels last.
bool HasChannelsLast();

// out (pixels x filters bytes, row-major) = x (pixels rows of `xStride` unsigned bytes, the first
// 4 * quads of each read) times the signed byte filters laid out by QuadIndex (k, filter), each
// sum brought to bytes as `columns` says. Exact where every pair of each filter passes
// PairFitsBytes. For a form that HasChannelsLast.
void MultiplyPixelQuads(int64_t pixels, int64_t filters, int64_t quads, const uint8_t* x,
                        int64_t xStride, const int8_t* packed, const ColumnScales& columns,
                        uint8_t* out);

// A depthwise convolution over unsigned bytes that lie channels last: its weights, laid out by
// PackDepthwise, and its scales, the biases less the share of the input's zero point.
struct DepthwiseRowShape {
  int64_t channels;
  int64_t taps;
  const int16_t* packed;
  const int16_t* weights;  // Centred, channels x taps, for the channels past whole vectors.
  const uint32_t* laneBias;
  const float* laneMultiplier;
  ColumnScales columns;
};

// The values of PackDepthwise's weights, and the channels of its scales in the lanes' order.
int64_t DepthwisePackedValues(int64_t channels, int64_t taps);
int64_t DepthwiseLaneChannels(int64_t channels);
// Lays out centred depthwise weights (channels x taps, row-major) and each channel's bias and
// multiplier for DepthwiseRow. For a form that HasChannelsLast.
void PackDepthwise(int64_t channels, int64_t taps, const int16_t* weights, const uint32_t* bias,
                   const float* multiplier, int16_t* packed, uint32_t* laneBias,
                   float* laneMultiplier);

// `count` output pixels of a row as bytes, `count` x channels of them, from the unsigned bytes of
// the input: taps[t] points at tap t's channels for the first pixel, each pixel's `step` bytes
// on. For a form that HasChannelsLast.
void DepthwiseRow(const DepthwiseRowShape& shape, const uint8_t* const* taps, int64_t step,
                  int64_t count, uint8_t* out);

// Quantizes `count` floats by one scale and zero point into bytes of INT8 (`isSigned`) or UINT8,
// as QuantizeLinear does; false where the chosen form has no such loop.
bool QuantizeBytes(const float* x, int64_t count, float scale, int32_t zeroPoint, bool isSigned,
                   uint8_t* y);

// Dequantizes `count` bytes of INT8 (`isSigned`) or UINT8 by one scale and zero point, as
// DequantizeLinear does; false where the chosen form has no such loop.
bool DequantizeBytes(const uint8_t* x, int64_t count, float scale, int32_t zeroPoint, bool isSigned,
                     float* y);

// The forms of one instruction set; `pairs` is depth / 2.
struct PairedForm {
  void (*multiply)(int64_t rows, int64_t cols, int64_t pairs, const int16_t* lhs, int64_t lhsStride,
                   const int16_t* rhs, int32_t* out, int64_t outStride);
  void (*multiplyBytes)(int64_t rows, int64_t cols, int64_t pairs, const int16_t* lhs,
                        int64_t lhsStride, const int16_t* rhs, const RowScales& scales,
                        uint8_t* out, int64_t outStride);
  int64_t strip;
  void (*requantize)(const int32_t* sums, int64_t count, uint32_t bias, double multiplier,
                     int32_t zeroPoint, int32_t lo, int32_t hi, uint8_t* y);
  void (*depthwise)(const DepthwiseShape& shape, const int16_t* padded, const int16_t* weights,
                    int32_t* sums);
  // Null where the instruction set has no byte multiply-add; `quads` is depth / 4.
  void (*multiplyQuadBytes)(int64_t rows, int64_t cols, int64_t quads, const int8_t* lhs,
                            int64_t lhsStride, const uint8_t* rhs, const RowScales& scales,
                            uint8_t* out, int64_t outStride);
  void (*interleaveQuads)(const uint8_t* const* planes, int64_t strips, int64_t step,
                          uint8_t* target);
  // Null where the form has no channels-last convolutions.
  void (*multiplyPixelQuads)(int64_t pixels, int64_t filters, int64_t quads, const uint8_t* x,
                             int64_t xStride, const int8_t* packed, const ColumnScales& columns,
                             uint8_t* out);
  void (*packDepthwise)(int64_t channels, int64_t taps, const int16_t* weights,
                        const uint32_t* bias, const float* multiplier, int16_t* packed,
                        uint32_t* laneBias, float* laneMultiplier);
  void (*depthwiseRow)(const DepthwiseRowShape& shape, const uint8_t* const* taps, int64_t step,
                       int64_t count, uint8_t* out);
  int64_t channelLanes;  // The channels of one vector of the depthwise pixel.
  void (*quantizeBytes)(const float* x, int64_t count, float scale, int32_t zeroPoint,
                        bool isSigned, uint8_t* y);
  void (*dequantizeBytes)(const uint8_t* x, int64_t count, float scale, int32_t zeroPoint,
                          bool isSigned, float* y);
};
extern const PairedForm kPairedSse2, kPairedAvx2, kPairedNeon;

}  // namespace ns_qim::runtime::quantized
