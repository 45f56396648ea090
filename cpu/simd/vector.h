#pragma once

// The vector types of kBytes bytes and what can be said about them without naming an instruction.
// They have the arithmetic, bitwise and comparison operators lane by lane; a comparison gives a
// lane of all ones or all zeros, and a cast such as U16(bytes) keeps the bits.
//
// Each instruction set's header adds the same operations:
//
//   Load<V, N>(p), Store<N>(p, v)  N bytes, by default all; a load clears the other lanes
//   LoadAs16<N>(p), LoadAs32<N>(p) N bytes, each into a lane of its own, in order
//   StoreAs8<N>(p, v)              the first N signed lanes, each saturated to a byte
//   Widen(v), Narrow(low, high)    to lanes of twice the size and back with saturation; the order
//                                  in between is the instruction set's own
//   Min, Max, SubtractSaturated    on bytes
//   Min(a, b), Max(a, b) on floats  of lanes that are not NaN; where either is, it depends
//   MultiplyHigh(a, b)             (a * b) >> 16
//   MultiplyAdd(a, b, c)           a * b + c: rounded twice on x86-64, once on arm64
//   Truncate(v)                    floats to integers
//   SumBytes(v), SumProducts(a, b) partial sums whose Total is the sum over all bytes
//   MultiplyAddPairs(a, b)         lane i of 32 bits: a[2i] * b[2i] + a[2i + 1] * b[2i + 1], of
//                                  signed 16-bit lanes
//   Any(mask)                      whether a lane is set
//   Interleave(a, b)               of 16-bit lanes, each pair a[i], b[i] side by side, in the
//                                  order of Widen, so that MultiplyAddPairs takes them together
//   StoreInOrder(p, halves)        the 32-bit lanes of what came from Interleave, in order

namespace ns_qim::QIM_ISA {

using U8 = uint8_t __attribute__((vector_size(kBytes)));
using U16 = uint16_t __attribute__((vector_size(kBytes)));
using S16 = int16_t __attribute__((vector_size(kBytes)));
using U32 = uint32_t __attribute__((vector_size(kBytes)));
using S32 = int32_t __attribute__((vector_size(kBytes)));
using U64 = uint64_t __attribute__((vector_size(kBytes)));
using F32 = float __attribute__((vector_size(kBytes)));

template <typename V>
struct Halves {
  V low, high;
};

template <typename V>
struct Quarters {
  V part[4];
};

// The even and the odd lanes of a vector, each in lanes of twice the size. Unlike widening this
// moves nothing between lanes, and it leaves neighbours at the same position of the two vectors.
template <typename V>
struct Pairs {
  V even, odd;
};

inline Pairs<U16> Split(U8 v) { return {U16(v) & 0xFF, U16(v) >> 8}; }
inline Pairs<S32> Split(U16 v) { return {S32(U32(v) & 0xFFFF), S32(U32(v) >> 16)}; }

// Undoes Split. Every value must fit the narrower lane.
inline U8 Join(U16 even, U16 odd) { return U8(even | odd << 8); }
inline U16 Join(S32 even, S32 odd) { return U16(U32(even) | U32(odd) << 16); }

template <typename V, typename T>
V Broadcast(T value) {
  return V{} + value;
}

inline U8 Select(U8 mask, U8 whereSet, U8 elsewhere) {
  return (whereSet & mask) | (elsewhere & ~mask);
}

inline F32 ToFloat(S32 v) { return __builtin_convertvector(v, F32); }

// Modulo 2^32.
inline uint32_t Total(U32 v) {
  uint32_t total = 0;
  for (int lane = 0; lane < kBytes / 4; ++lane) total += v[lane];
  return total;
}

// Clears all but the first N bytes.
template <int N>
U8 KeepFirst(U8 v) {
  return [v]<int... Lane>(std::integer_sequence<int, Lane...>) {
    return v & U8{(Lane < N ? 0xFF : 0)...};
  }
  (std::make_integer_sequence<int, kBytes>());
}

template <int Lane>
constexpr int kClampedLane = std::clamp(Lane, 0, kBytes - 1);

// Byte i takes byte i + Offset; past either end the outermost byte repeats.
template <int Offset>
U8 SlideClamped(U8 v) {
  return [v]<int... Lane>(std::integer_sequence<int, Lane...>) {
    return __builtin_shufflevector(v, v, kClampedLane<Lane + Offset>...);
  }
  (std::make_integer_sequence<int, kBytes>());
}

// The part of Load and Store that fits an ordinary register.
template <int N>
uint64_t LoadWord(const void* p) {
  static_assert(N <= 8);
  uint64_t word = 0;
  std::memcpy(&word, p, N);
  return word;
}

template <int N>
void StoreWord(void* p, uint64_t word) {
  static_assert(N <= 8);
  std::memcpy(p, &word, N);
}

}  // namespace ns_qim::QIM_ISA
