#pragma once

// Vector code is written once and compiled for each instruction set by one thin source:
//
//   #include "cpu/simd/target.h"    // and every other ordinary header
//   #define QIM_ISA avx2            // the namespace that keeps this copy apart from the others
//   QIM_BEGIN_TARGET("avx2")
//   #include "cpu/simd/avx2.h"      // the operations
//   #include "..."                  // bodies written against them
//   ...                             // the named entry points
//   QIM_END_TARGET
//
// A compiler flag would also apply to the inline functions of ordinary headers, and the linker may
// keep that copy for the whole library. For the same reason the operations and the bodies include
// no ordinary header themselves; what they need is included here.
//
// Lambdas that take or return vectors are written with [=] even when they capture nothing: GCC
// compiles the function-pointer form of a lambda without captures outside the target.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#else
#include <arm_neon.h>
#endif

#define QIM_PRAGMA(text) _Pragma(#text)

#if defined(__clang__)
#define QIM_BEGIN_TARGET(name) \
  QIM_PRAGMA(clang attribute push(__attribute__((target(name))), apply_to = function))
#define QIM_END_TARGET QIM_PRAGMA(clang attribute pop)
#else
#define QIM_BEGIN_TARGET(name) QIM_PRAGMA(GCC push_options) QIM_PRAGMA(GCC target(name))
#define QIM_END_TARGET QIM_PRAGMA(GCC pop_options)
#endif
