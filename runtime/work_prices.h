// What one element of an operator costs, in units of counted work. A unit is about 50 ps on one
// core of an x86-64 host, near a multiply-add of a convolution (38 ps in oneDNN's, 95 ps in the
// plain one), so that the limit on a run's work, 2^36 units, bounds it to a few seconds whichever
// operators it runs. Each price is the slower of the plain step and the primitive library's, as
// work_prices_bench measures them over values from -4 to 4; an operator not listed costs as much
// as an addition. Swish, which only the join of a value with its Sigmoid writes, costs both.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

namespace ns_qim::runtime {

struct WorkPrice {
  std::string_view op;
  int64_t units;  // Per element of the result, or per element of a pooling window.
};

inline constexpr int64_t kPlainElementUnits = 4;  // 0.1 to 0.3 ns: arithmetic, comparisons.

inline constexpr WorkPrice kElementPrices[] = {
    {"Reciprocal", 6}, {"Softsign", 6}, {"HardSigmoid", 7}, {"HardSwish", 7}, {"Sign", 6},
    {"Div", 7},        {"Shrink", 17},  {"Round", 24},      {"Floor", 28},    {"Ceil", 26},
    {"Exp", 80},       {"Log", 90},     {"Sqrt", 85},       {"Sigmoid", 85},  {"Swish", 89},
    {"Sin", 95},       {"Cos", 89},     {"Mod", 93},        {"Pow", 107},     {"Atan", 129},
    {"Tanh", 131},     {"Elu", 131},    {"Celu", 140},      {"Selu", 143},    {"Cosh", 155},
    {"Acosh", 159},    {"Acos", 187},   {"Atanh", 187},     {"Asin", 188},    {"Asinh", 224},
    {"Softplus", 229}, {"Tan", 256},    {"Erf", 296},       {"Gelu", 309},    {"Sinh", 343},
    {"Mish", 679},
};

// A window element of MaxPool costs 5.6 ns in oneDNN over a frame that leaves the caches.
inline constexpr WorkPrice kWindowPrices[] = {
    {"AveragePool", 24},
    {"MaxPool", 113},
};
inline constexpr int64_t kOtherWindowUnits = 113;
// A window element of LpPool and GlobalLpPool: its magnitude squared, or raised to another p by
// the C library's pow, summed in double.
inline constexpr int64_t kLpWindowUnits = 17;
inline constexpr int64_t kLpPowerWindowUnits = 295;

// An element that a copy moves alone rather than in a row, such as a transpose's, which takes a
// cache line of its own on a large tensor: 1.5 ns each when 16 M floats go channels last. A copy
// of rows costs a unit an element.
inline constexpr int64_t kScatteredCopyUnits = 30;

// A step whose operands and results outgrow the caches runs at the pace of memory, whatever its
// elements cost: additions, and splits followed by concatenations, of 64 MiB tensors move a byte
// in 0.055 to 0.063 ns. Such a step costs the bytes that it reads and writes on top.
inline constexpr int64_t kCachedBytes = int64_t{8} << 20;
inline constexpr int64_t kUnitsPer16MovedBytes = 20;

constexpr int64_t TrafficWork(int64_t bytes) {
  return bytes < kCachedBytes ? 0 : bytes / 16 * kUnitsPer16MovedBytes;
}

// The exponential of each element and two cheap passes.
inline constexpr int64_t kSoftmaxUnits = 88;

constexpr int64_t PriceOf(std::span<const WorkPrice> prices, std::string_view op,
                          int64_t fallback) {
  for (const WorkPrice& price : prices) {
    if (price.op == op) return price.units;
  }
  return fallback;
}

// `count` elements at `units` each; saturates, so that the limit refuses what would overflow.
constexpr int64_t Priced(int64_t count, int64_t units) {
  if (count <= 0) return 0;
  if (count > std::numeric_limits<int64_t>::max() / units) {
    return std::numeric_limits<int64_t>::max();
  }
  return count * units;
}

constexpr int64_t ElementWork(std::string_view op, int64_t count) {
  return Priced(count, PriceOf(kElementPrices, op, kPlainElementUnits));
}

constexpr int64_t WindowWork(std::string_view op, int64_t windowElements) {
  return Priced(windowElements, PriceOf(kWindowPrices, op, kOtherWindowUnits));
}

}  // namespace ns_qim::runtime
