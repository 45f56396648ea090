/*
 * Routes the quantized kernels to one table of function pointers, picked for the processor the
 * program runs on. Callers pass depth in values, and the wrappers turn it into the pairs or quads
 * that the kernels count in. Strip width and lane count come from the same table, so data packed
 * by these sizes matches the kernel that later reads it. Some entries may be null, which the Has
 * functions and the bool results report.
 */
#include "runtime/operators/quantized_gemm.h"

#include "cpu/cpu_features.h"

namespace ns_qim::runtime::quantized {
namespace {

const PairedForm& ChooseForm(uint32_t features) {
#if defined(__x86_64__)
  return (features & kCpuAvx2) ? kPairedAvx2 : kPairedSse2;
#else
  (void)features;
  return kPairedNeon;
#endif
}

// The reference is bound on the first call and kept, so packing at load and multiplying at run
// agree on the layout. Initialization of a local static is thread-safe.
const PairedForm& Form() {
  static const PairedForm& form = ChooseForm(CpuFeatures);
  return form;
}

}  // namespace

int64_t StripColumns() { return Form().strip; }

bool HasQuadProduct() { return Form().multiplyQuadBytes != nullptr; }

void IntegerGemm(int64_t rows, int64_t cols, int64_t depth, const int16_t* lhs, int64_t lhsStride,
                 const int16_t* rhs, int32_t* out, int64_t outStride) {
  // The division drops a remainder, so an odd depth would lose its last row: depth 5 must arrive
  // padded to 6, giving 3 pairs.
  Form().multiply(rows, cols, depth / 2, lhs, lhsStride, rhs, out, outStride);
}

void IntegerGemmBytes(int64_t rows, int64_t cols, int64_t depth, const int16_t* lhs,
                      int64_t lhsStride, const int16_t* rhs, const RowScales& scales, uint8_t* out,
                      int64_t outStride) {
  Form().multiplyBytes(rows, cols, depth / 2, lhs, lhsStride, rhs, scales, out, outStride);
}

void IntegerGemmQuadBytes(int64_t rows, int64_t cols, int64_t depth, const int8_t* lhs,
                          int64_t lhsStride, const uint8_t* rhs, const RowScales& scales,
                          uint8_t* out, int64_t outStride) {
  // The pointer is not tested here, so callers must ask HasQuadProduct first.
  Form().multiplyQuadBytes(rows, cols, depth / 4, lhs, lhsStride, rhs, scales, out, outStride);
}

void InterleaveQuadStrips(const uint8_t* const* planes, int64_t strips, int64_t step,
                          uint8_t* target) {
  Form().interleaveQuads(planes, strips, step, target);
}

bool HasChannelsLast() { return Form().multiplyPixelQuads != nullptr; }

void MultiplyPixelQuads(int64_t pixels, int64_t filters, int64_t quads, const uint8_t* x,
                        int64_t xStride, const int8_t* packed, const ColumnScales& columns,
                        uint8_t* out) {
  Form().multiplyPixelQuads(pixels, filters, quads, x, xStride, packed, columns, out);
}

int64_t DepthwisePackedValues(int64_t channels, int64_t taps) {
  // Two values of each whole vector of channels for each pair of taps.
  const int64_t lanes = Form().channelLanes;
  // With 8 lanes, 20 channels and 9 taps, 16 channels fill whole vectors and the taps round up to
  // 5 pairs, giving 16 * 5 * 2 = 160 values.
  return channels / lanes * lanes * ((taps + 1) / 2) * 2;
}

int64_t DepthwiseLaneChannels(int64_t channels) {
  const int64_t lanes = Form().channelLanes;
  // The remaining channels, 4 of 20 with 8 lanes, are not counted.
  return channels / lanes * lanes;
}

void PackDepthwise(int64_t channels, int64_t taps, const int16_t* weights, const uint32_t* bias,
                   const float* multiplier, int16_t* packed, uint32_t* laneBias,
                   float* laneMultiplier) {
  Form().packDepthwise(channels, taps, weights, bias, multiplier, packed, laneBias, laneMultiplier);
}

void DepthwiseRow(const DepthwiseRowShape& shape, const uint8_t* const* taps, int64_t step,
                  int64_t count, uint8_t* out) {
  Form().depthwiseRow(shape, taps, step, count, out);
}

bool QuantizeBytes(const float* x, int64_t count, float scale, int32_t zeroPoint, bool isSigned,
                   uint8_t* y) {
  // On false, y is untouched and the caller must convert the values itself.
  if (!Form().quantizeBytes) return false;
  Form().quantizeBytes(x, count, scale, zeroPoint, isSigned, y);
  return true;
}

bool DequantizeBytes(const uint8_t* x, int64_t count, float scale, int32_t zeroPoint, bool isSigned,
                     float* y) {
  if (!Form().dequantizeBytes) return false;
  Form().dequantizeBytes(x, count, scale, zeroPoint, isSigned, y);
  return true;
}

void RequantizeBytes(const int32_t* sums, int64_t count, uint32_t bias, float multiplier,
                     int32_t zeroPoint, int32_t lo, int32_t hi, uint8_t* y) {
  Form().requantize(sums, count, bias, multiplier, zeroPoint, lo, hi, y);
}

void DepthwiseSums(const DepthwiseShape& shape, const int16_t* padded, const int16_t* weights,
                   int32_t* sums) {
  Form().depthwise(shape, padded, weights, sums);
}

}  // namespace ns_qim::runtime::quantized
