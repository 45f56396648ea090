#pragma once

#include "cpu/simd/walks.h"

namespace ns_qim::QIM_ISA {

// Applies a curve from 16-bit lanes to signed ones, and saturates.
template <typename Curve>
U8 MapBytes(U8 v, Curve curve) {
  const Halves<U16> wide = Widen(v);
  return Narrow(S16(curve(wide.low)), S16(curve(wide.high)));
}

// Replaces every block of a plane by transform(block).
template <typename Transform>
void RewritePlane(uint8_t* plane, intptr_t stride, int32_t w, int32_t h, Transform transform) {
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = plane + y * stride;
    RewriteRow(row, w, [=](intptr_t x) { return transform(Load(row + x)); });
  }
}

// (Gain * v - Offset) >> Shift.
template <int16_t Gain, int16_t Offset, int Shift>
[[gnu::flatten]] void ApplyRamp(uint8_t* buffer, int32_t w, int32_t h) {
  RewriteRow(buffer, intptr_t{w} * h, [=](intptr_t x) {
    return MapBytes(Load(buffer + x), [=](U16 v) { return (S16(v) * Gain - Offset) >> Shift; });
  });
}

inline void StretchContrast(uint8_t* buffer, int32_t w, int32_t h) {
  ApplyRamp<53, 6144, 4>(buffer, w, h);
}

// How far either highlight curve moves each byte: 0 up to 128, then rising to 31.
inline U8 HighlightShift(U8 v) {
  const U8 excess = SubtractSaturated(v, Broadcast<U8>(uint8_t{128}));
  return MapBytes(excess, [=](U16 d) { return (d * d) >> 9; });
}

[[gnu::flatten]] inline void CompressHighlights(uint8_t* plane, intptr_t stride, int32_t w,
                                                int32_t h) {
  RewritePlane(plane, stride, w, h, [=](U8 v) { return v - HighlightShift(v); });
}

[[gnu::flatten]] inline void ExpandHighlights(uint8_t* plane, intptr_t stride, int32_t w,
                                              int32_t h) {
  // ~v is the room left below 255.
  RewritePlane(plane, stride, w, h, [=](U8 v) { return v + Min(HighlightShift(v), ~v); });
}

// Both widened halves take the same gains, which is where the order of the gain table comes from.
[[gnu::flatten]] inline void ApplyLevels(uint8_t* plane, intptr_t stride, int32_t w, int32_t h,
                                         U8 black, U16 gain) {
  RewritePlane(plane, stride, w, h, [=](U8 v) {
    return MapBytes(SubtractSaturated(v, black), [=](U16 u) { return (u * gain) >> 6; });
  });
}

// A black point for each byte of a block and a gain for each lane of its widened halves.
inline void ApplyLevelsPerColumn(uint8_t* plane, intptr_t stride, int32_t w, int32_t h,
                                 const uint8_t* black, const uint16_t* gain) {
  ApplyLevels(plane, stride, w, h, Load(black), Load<U16>(gain));
}

// One black point and one gain for every byte. A plane narrower than a block is left as it is.
inline void ApplyUniformLevels(uint8_t* plane, intptr_t stride, int32_t w, int32_t h,
                               const uint8_t* black, const uint16_t* gain) {
  if (w < kBytes) return;
  ApplyLevels(plane, stride, w, h, Broadcast<U8>(*black),
              Broadcast<U16>(uint16_t(LoadWord<2>(gain))));
}

}  // namespace ns_qim::QIM_ISA
