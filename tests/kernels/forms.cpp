/*
 * Pairs each kernel with a reference and a way to set up arguments for both. A shape function
 * takes a kernel, guarded planes and a size, adds the buffers and returns a Call that runs the
 * kernel on them. MakeForm binds one shape function to the kernel and to the reference, and
 * AllForms lists the forms of the platform. The two sides can get equal input only if both draw
 * from the planes in the same order, so no draw may depend on which kernel was given.
 */
#include "tests/kernels/forms.h"

#include <array>
#include <cmath>

#include "cpu/cpu_features.h"
#include "tests/kernels/references.h"

namespace ns_qim::test {
namespace {

// The parameter types come from the kernel alone: std::type_identity_t keeps the arguments out of
// deduction, so they convert as in a direct call, for example int to intptr_t. Arguments are
// captured by value, and the call may run after the shape function has returned; whatever the
// pointers refer to must still be alive then.
template <typename Result, typename... Parameters>
Call Bind(Result (*kernel)(Parameters...), std::type_identity_t<Parameters>... arguments) {
  return [=]() -> uint32_t {
    if constexpr (std::is_void_v<Result>) {
      kernel(arguments...);
      return 0;
    } else {
      return kernel(arguments...);
    }
  };
}

// One function for each shape of arguments.

Call ToBytes(F32ToU8Kernel* kernel, GuardedPlanes& planes, int w, int h) {
  // 8421505 * 255 comes just past 2^31, which an int32 cannot hold, and 1e10 lies far beyond. 300
  // * 255 - 40 = 76460 exceeds 16 bits as well as a byte.
  constexpr float kExtremes[] = {NAN, INFINITY, -INFINITY, 1e10f, -1e10f, 8421505.0f, 300.0f};
  const auto dst = planes.Add(w, h);
  const auto src = planes.Add<float>(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // These land next to whole numbers, where a fused and an unfused result truncate apart.
      const uint32_t draw = planes.Random() % 340;
      // Draws 0 to 6 pick an extreme value. The others, 7 to 339, come to about -33 to 299 after
      // the scale of 255 and the offset of -40, so both ends of the byte range are crossed. The
      // stride counts floats, not bytes.
      src.data[y * src.stride + x] =
          draw < std::size(kExtremes) ? kExtremes[draw] : float(draw) / 255;
    }
  }
  return Bind(kernel, dst.data, dst.stride, src.data, src.stride, w, h, 255.0f, -40.0f);
}

Call ToFloats(U8ToF32Kernel* kernel, GuardedPlanes& planes, int w, int h) {
  const auto dst = planes.Add<float>(w, h);
  const auto src = planes.Add(w, h);
  return Bind(kernel, dst.data, dst.stride, src.data, src.stride, w, h, 1 / 127.3f, -0.9f);
}

Call Round(RoundF32ToU8Kernel* kernel, GuardedPlanes& planes, int w, int h) {
  // Halves are ties; the rest lie at the ends of the range, past them or outside the numbers.
  constexpr float kExtremes[] = {NAN,    -NAN,   INFINITY, -INFINITY,  1e10f,      -1e10f,
                                 255.5f, 254.5f, -0.5f,    0x1p23f,    -0x1p23f,   0x1p24f,
                                 -0.0f,  1e-40f, -1e-40f,  255.49998f, 0.50000006f};
  const auto dst = planes.Add(w, h);
  const auto src = planes.Add<float>(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Draws from 17 up give steps of one half from -11.5 to 279.5, and the odd ones are ties: 45
      // gives 2.5 and 47 gives 3.5, which rounding to even sends to 2 and 4.
      const uint32_t draw = planes.Random() % 600;
      src.data[y * src.stride + x] =
          draw < std::size(kExtremes) ? kExtremes[draw] : float(draw) * 0.5f - 20.0f;
    }
  }
  return Bind(kernel, dst.data, dst.stride, src.data, src.stride, w, h);
}

Call NormaliseBytes(NormaliseU8ToF32Kernel* kernel, GuardedPlanes& planes, int w, int h) {
  const auto dst = planes.Add<float>(w, h);
  const auto src = planes.Add(w, h);
  return Bind(kernel, dst.data, dst.stride, src.data, src.stride, w, h, 116.3f, 57.1f);
}

// Normalised colours in any order, or the bytes as they are, which the vector forms do apart.
PixelChannels DrawChannels(GuardedPlanes& planes) {
  if (planes.Random() % 2) return {.byteOf = {2, 1, 0}};
  // The channels differ in mean and deviation, so a form that mixes them up gives other numbers.
  // Byte 3 is taken as a colour while byte 1 is left out, and the negative deviation flips the
  // sign of the third channel.
  return {.byteOf = {3, 0, 2}, .mean = {123.7f, 116.3f, 0.0f}, .deviation = {58.4f, 1.0f, -57.4f}};
}

// The three planes lie one below the other.
Call SplitToPlanes(SplitPixelsKernel* kernel, GuardedPlanes& planes, int w, int h) {
  // Room for three planes of h rows, each starting h * stride floats after the one before it. The
  // source has four bytes for a pixel.
  const auto dst = planes.Add<float>(w, 3 * h);
  const auto src = planes.Add(4 * w, h);
  return Bind(kernel, dst.data, dst.stride, h * dst.stride, src.data, src.stride, w, h,
              DrawChannels(planes));
}

Call InterleaveColours(InterleavePixelsKernel* kernel, GuardedPlanes& planes, int w, int h) {
  const auto dst = planes.Add<float>(3 * w, h);
  const auto src = planes.Add(4 * w, h);
  return Bind(kernel, dst.data, dst.stride, src.data, src.stride, w, h, DrawChannels(planes));
}

Call MergeColours(MergePlanesKernel* kernel, GuardedPlanes& planes, int w, int h) {
  const auto dst = planes.Add(4 * w, h);
  std::array<const uint8_t*, 3> src;
  std::array<int64_t, 3> strides;
  for (int c = 0; c < 3; ++c) {
    const auto plane = planes.Add(w, h);
    src[c] = plane.data;
    strides[c] = plane.stride;
  }
  // Bind would keep pointers to the two local arrays, which are gone when the call runs. This
  // lambda copies the arrays themselves and passes the addresses of its copies.
  return [=] {
    kernel(dst.data, dst.stride, src.data(), strides.data(), w, h);
    return 0u;
  };
}

Call Luma(PixelLumaKernel* kernel, GuardedPlanes& planes, int w, int h) {
  const auto dst = planes.Add(w, h), src = planes.Add(4 * w, h);
  return Bind(kernel, dst.data, dst.stride, src.data, src.stride, w, h);
}

template <int Margin, int PixelBytes = 1>
Call TwoPlanes(Filter3x3Kernel* kernel, GuardedPlanes& planes, int w, int h) {
  // Only the source gets the margin: a 3x3 filter reads one cell beyond the area it writes.
  // PixelBytes widens the planes but not the w passed on, which stays in pixels: 5 pixels of 4
  // bytes make rows of 20.
  const auto dst = planes.Add(w * PixelBytes, h), src = planes.Add(w * PixelBytes, h, Margin);
  return Bind(kernel, dst.data, dst.stride, src.data, src.stride, w, h);
}

template <typename Result, typename Pixel>
Call OnePlane(Result (*kernel)(Pixel*, intptr_t, int32_t, int32_t), GuardedPlanes& planes, int w,
              int h) {
  // Result and Pixel are deduced, so one shape serves kernels that return a sum over the plane as
  // well as those that change it in place.
  const auto plane = planes.Add(w, h);
  return Bind(kernel, plane.data, plane.stride, w, h);
}

Call Blend(TemporalBlendKernel* kernel, GuardedPlanes& planes, int w, int h) {
  const auto prev = planes.AddRun(w * h), cur = planes.AddRun(w * h);
  return Bind(kernel, prev.data(), cur.data(), w, h);
}

Call InPlace(BoxFilterInPlaceKernel* kernel, GuardedPlanes& planes, int w, int h) {
  const auto scratch = planes.AddRun(w * h), plane = planes.AddRun(w * h);
  return Bind(kernel, scratch.data(), plane.data(), -12345, w, h);
}

Call Stretch(StretchKernel* kernel, GuardedPlanes& planes, int w, int h) {
  // The span is a temporary, but its memory belongs to the planes, so the pointer outlives this
  // statement.
  return Bind(kernel, planes.AddRun(w * h).data(), w, h);
}

// Up to 257, which is what a white fill turns into.
const uint16_t* AddWeights(GuardedPlanes& planes, int count) {
  const std::span<uint16_t> weights = planes.AddRun<uint16_t>(count);
  for (uint16_t& weight : weights) weight /= 255;
  return weights.data();
}

Call WeightedH(WeightedFilterHKernel* kernel, GuardedPlanes& planes, int w, int h) {
  // Two more cells on each side leave room for the reach of a five-tap filter: a 4x1 area takes 8
  // * 5 = 40 cells. The destination has the same layout as the source.
  const int cells = (w + 4) * (h + 4);
  const auto src = planes.AddRun(cells), dst = planes.AddRun(cells);
  // The order in which arguments are evaluated is unspecified, so only one of them may draw from
  // the planes. The other buffers are added in a statement of their own before it.
  return Bind(kernel, src.data(), dst.data(), AddWeights(planes, cells), w, h);
}

Call WeightedV(WeightedFilterVKernel* kernel, GuardedPlanes& planes, int w, int h) {
  const int cells = (w + 4) * (h + 4);
  // The vertical pass writes no border: its destination is w * h, while source and weights cover
  // the padded area.
  const auto src = planes.AddRun(cells), dst = planes.AddRun(w * h);
  return Bind(kernel, dst.data(), src.data(), AddWeights(planes, cells), w, h);
}

// A frame with chroma at half the width and height, rounded down: 16x2 luma has chroma planes of
// 8x1.
struct I420 {
  I420(GuardedPlanes& planes, int w, int h, intptr_t lumaStride)
      : stride(lumaStride),
        y(planes.AddWithStride(w, h, stride)),
        u(planes.AddWithStride(w / 2, h / 2, stride / 2)),
        v(planes.AddWithStride(w / 2, h / 2, stride / 2)) {}
  // Declared before the planes because members are initialised in the order of declaration and the
  // planes' initialisers read `stride`.
  intptr_t stride;
  uint8_t *y, *u, *v;
};

Call KeyMask(KeyMaskKernel* kernel, GuardedPlanes& planes, int w, int h) {
  const auto mask = planes.Add(w / 2, h / 2);
  // Twice the padding keeps the stride even when w is even, so the chroma stride is exactly half
  // of it.
  const I420 frame(planes, w, h, w + 2 * planes.NextPadding());
  return Bind(kernel, mask.data, mask.stride, frame.y, frame.u, frame.v, frame.stride, w, h);
}

Call Composite(CompositeKernel* kernel, GuardedPlanes& planes, int w, int h) {
  // The frames draw their padding separately, so their strides can differ and a kernel that
  // confuses them can be found out. Each alpha plane has the full size and shares the luma stride
  // of its frame.
  const I420 dst(planes, w, h, w + planes.NextPadding());
  const I420 src(planes, w, h, w + planes.NextPadding());
  uint8_t* dstAlpha = planes.AddWithStride(w, h, dst.stride);
  uint8_t* srcAlpha = planes.AddWithStride(w, h, src.stride);
  return Bind(kernel, dst.y, dst.u, dst.v, dstAlpha, dst.stride, src.y, src.u, src.v, srcAlpha,
              src.stride, w, h);
}

// Tiles the plane.
template <int Radius>
Call Erode(ErodeBlockKernel* kernel, GuardedPlanes& planes, int w, int h) {
  // The radius is also the margin of the source: 1, 2 or 3 cells for windows of 3, 5 or 7.
  const auto dst = planes.Add(w, h), src = planes.Add(w, h, Radius);
  return [=] {
    // The kernel is told no size and handles a block of 32x16. The width must be a multiple of 32
    // and the height one of 16, or the last blocks would reach beyond the plane. A 64x32 plane
    // takes four calls.
    for (int y = 0; y < h; y += 16) {
      for (int x = 0; x < w; x += 32) {
        kernel(dst.data + y * dst.stride + x, dst.stride, src.data + y * src.stride + x,
               src.stride);
      }
    }
    return 0u;
  };
}

Call Combine(CombineKernel* kernel, GuardedPlanes& planes, int w, int h) {
  // Tenths land next to whole numbers, where the order of rounding shows. An offset above the
  // threshold shows lanes that are counted without being stored.
  static constexpr float kCoefficients[] = {0.7f, -0.9f, 0.6f, 9.1f};
  const auto a = planes.Add(w, h), b = planes.Add(w, h), c = planes.Add(w, h);
  // Odd heights write over the first source and even ones into a plane of their own, so both uses
  // are covered. The choice depends on the size alone and is therefore the same for kernel and
  // reference.
  const auto dst = h % 2 ? a : planes.Add(w, h);
  // The coefficients are static because the call keeps only a pointer to them and runs after this
  // function has returned.
  return Bind(kernel, dst.data, dst.stride, a.data, a.stride, b.data, b.stride, c.data, c.stride,
              kCoefficients, w, h);
}

Call Products(SumProductsKernel* kernel, GuardedPlanes& planes, int w, int h) {
  const auto a = planes.Add(w, h), b = planes.Add(w, h);
  return Bind(kernel, a.data, a.stride, b.data, b.stride, w, h);
}

Call Deviation(AbsDeviationKernel* kernel, GuardedPlanes& planes, int w, int h) {
  const auto dst = planes.Add<uint16_t>(w, h);
  const auto src = planes.Add(w, h);
  // The level is drawn once, from 0 to 255, when the call is made, so running the call again uses
  // the same one.
  return Bind(kernel, dst.data, dst.stride, src.data, src.stride, planes.Random() % 256, w, h);
}

Call Integral(IntegralKernel* kernel, GuardedPlanes& planes, int w, int h) {
  // One row more than the image, with the output starting at the second, so that the row above the
  // first output row lies within the plane. It is there even when h is 0.
  const auto dst = planes.Add<uint32_t>(w, h + 1);
  const auto src = planes.Add(w, h);
  return Bind(kernel, dst.data + dst.stride, dst.stride, src.data, src.stride, w, h);
}

// A gain takes two bytes, so 16 levels with 8 gains make two tables of 16 bytes each, and 32 with
// 16 make two of 32. With <1, 1> there is a single level and a single gain.
template <int Blacks, int Gains>
Call Levels(LevelsKernel* kernel, GuardedPlanes& planes, int w, int h) {
  const auto plane = planes.Add(w, h);
  const std::span<uint8_t> black = planes.AddRun(Blacks);
  for (uint8_t& level : black) level = planes.Random() % 64;
  return Bind(kernel, plane.data, plane.stride, w, h, black.data(), AddWeights(planes, Gains));
}

// Finds the name of an instruction set anywhere in `name`, not just at its end. No match gives 0,
// as for BoxFilter3x3C and Portable, which ask for no processor feature.
uint32_t FeatureOf(std::string_view name) {
  constexpr std::pair<std::string_view, uint32_t> kSuffixes[] = {
      {"Sse2", kCpuSse2}, {"Sse41", kCpuSse41}, {"Avx2", kCpuAvx2}, {"Neon", kCpuNeon}};
  for (const auto& [suffix, feature] : kSuffixes) {
    if (name.find(suffix) != name.npos) return feature;
  }
  return 0;
}

// Kernel is deduced from the kernel and its reference, which must therefore have the same
// signature. The shape is kept out of deduction; its type follows from Kernel and so selects the
// right instance of a template such as OnePlane. Both bound functions still wait for planes and a
// size, so making a form runs no kernel.
template <typename Kernel>
Form MakeForm(std::string name, uint32_t feature, Kernel* kernel, Kernel* reference,
              std::type_identity_t<Call(Kernel*, GuardedPlanes&, int, int)>* shape, Sizes widths,
              Sizes heights) {
  return {std::move(name),
          feature,
          widths,
          heights,
          std::bind_front(shape, kernel),
          std::bind_front(shape, reference)};
}

}  // namespace

// The kernel, its reference, the shape of its arguments, its widths and its heights.
#define FORM(kernel, expected, ...) \
  MakeForm(#kernel, FeatureOf(#kernel), kernel, reference::expected, __VA_ARGS__)

// The same for a slot of an instruction set's table, named for both.
#define MASK_FORM(isa, slot, expected, ...) \
  MakeForm(#slot #isa, kCpu##isa, kMaskKernels##isa.slot, reference::expected, __VA_ARGS__)
// Sizes such as {16, 16} hold commas that the preprocessor splits at, so everything after the
// reference is passed on as variadic arguments.
#define IMAGE_FORM(isa, slot, expected, ...) \
  MakeForm(#slot #isa, kCpu##isa, kImageKernels##isa.slot, reference::expected, __VA_ARGS__)
// The feature comes from FeatureOf rather than from a pasted kCpu name, so that Portable yields 0
// without a constant of its own.
#define PIXEL_FORM(isa, slot, expected, ...)                                             \
  MakeForm(#slot #isa, FeatureOf(#isa), kPixelConverters##isa.slot, reference::expected, \
           __VA_ARGS__)

// The list is made on the first call, which is also when the kernel tables are read, and shared
// afterwards. It depends on the platform but not on the processor: an AVX2 form is listed even
// where the machine lacks AVX2, so a caller has to look at the feature before running it. One slot
// may have several references: ApplyLevels is held to Levels16, Levels32 or UniformLevels.
const std::vector<Form>& AllForms() {
  static const std::vector<Form> forms = {
    PIXEL_FORM(Portable, ConvertF32ToU8, FloatsToBytes, ToBytes, {0}, {0}),
    PIXEL_FORM(Portable, ConvertU8ToF32, BytesToFloats, ToFloats, {0}, {0}),
    PIXEL_FORM(Portable, RoundF32ToU8, RoundToBytes, Round, {0}, {0}),
    PIXEL_FORM(Portable, NormaliseU8ToF32, Normalise, NormaliseBytes, {0}, {0}),
    PIXEL_FORM(Portable, SplitPixels, Split, SplitToPlanes, {0}, {0}),
    PIXEL_FORM(Portable, InterleavePixels, Interleave, InterleaveColours, {0}, {0}),
    PIXEL_FORM(Portable, MergePlanes, Merge, MergeColours, {0}, {0}),
    PIXEL_FORM(Portable, PixelLuma, Luma, Luma, {0}, {0}),
    FORM(BoxFilter3x3C, Box, TwoPlanes<1>, {1}, {1}),
    FORM(MaxFilter3x3C, Maximum, TwoPlanes<1>, {1}, {1}),
    FORM(TemporalBlendC, Blend, Blend, {0}, {0}),
#if defined(__x86_64__)
    PIXEL_FORM(Sse2, ConvertF32ToU8, FloatsToBytes, ToBytes, {0}, {0}),
    PIXEL_FORM(Avx2, ConvertF32ToU8, FloatsToBytes, ToBytes, {0}, {0}),
    PIXEL_FORM(Sse2, ConvertU8ToF32, BytesToFloats, ToFloats, {0}, {0}),
    PIXEL_FORM(Avx2, ConvertU8ToF32, BytesToFloats, ToFloats, {0}, {0}),
    PIXEL_FORM(Sse2, RoundF32ToU8, RoundToBytes, Round, {0}, {0}),
    PIXEL_FORM(Sse2, NormaliseU8ToF32, Normalise, NormaliseBytes, {0}, {0}),
    PIXEL_FORM(Sse2, SplitPixels, Split, SplitToPlanes, {0}, {0}),
    PIXEL_FORM(Sse2, InterleavePixels, Interleave, InterleaveColours, {0}, {0}),
    PIXEL_FORM(Sse2, MergePlanes, Merge, MergeColours, {0}, {0}),
    PIXEL_FORM(Sse2, PixelLuma, Luma, Luma, {0}, {0}),
    PIXEL_FORM(Avx2, RoundF32ToU8, RoundToBytes, Round, {0}, {0}),
    PIXEL_FORM(Avx2, NormaliseU8ToF32, Normalise, NormaliseBytes, {0}, {0}),
    PIXEL_FORM(Avx2, SplitPixels, Split, SplitToPlanes, {0}, {0}),
    PIXEL_FORM(Avx2, InterleavePixels, Interleave, InterleaveColours, {0}, {0}),
    PIXEL_FORM(Avx2, MergePlanes, Merge, MergeColours, {0}, {0}),
    PIXEL_FORM(Avx2, PixelLuma, Luma, Luma, {0}, {0}),
    MASK_FORM(Sse2, BoxFilter3x3, Box, TwoPlanes<1>, {16}, {2}),
    MASK_FORM(Avx2, BoxFilter3x3, Box, TwoPlanes<1>, {32}, {2}),
    IMAGE_FORM(Avx2, BoxFilter3x3By16, Box, TwoPlanes<1>, {16}, {2}),
    MASK_FORM(Sse2, MaxFilter3x3, Maximum, TwoPlanes<1>, {16}, {2}),
    MASK_FORM(Avx2, MaxFilter3x3, Maximum, TwoPlanes<1>, {32}, {2}),
    IMAGE_FORM(Sse2, MinFilter3x3, Minimum, TwoPlanes<1>, {16}, {2}),
    IMAGE_FORM(Avx2, MinFilter3x3, Minimum, TwoPlanes<1>, {32}, {2}),
    MASK_FORM(Sse2, TemporalBlend, Blend, Blend, {16, 16}, {1}),
    MASK_FORM(Avx2, TemporalBlend, Blend, Blend, {32, 32}, {1}),
    IMAGE_FORM(Avx2, BoxFilter3x3InPlace, BoxInPlace, InPlace, {32, 16}, {4, 2}),
    IMAGE_FORM(Sse2, StretchContrast, Stretch, Stretch, {16, 16}, {1}),
    IMAGE_FORM(Avx2, StretchContrast, Stretch, Stretch, {32, 32}, {1}),
    IMAGE_FORM(Sse2, WeightedFilter5H, WeightedH, WeightedH, {4, 4}, {1}),
    IMAGE_FORM(Avx2, WeightedFilter5H, WeightedH, WeightedH, {4, 4}, {1}),
    IMAGE_FORM(Sse2, WeightedFilter5V, WeightedV, WeightedV, {4, 4}, {2}),
    IMAGE_FORM(Avx2, WeightedFilter5V, WeightedV, WeightedV, {4, 4}, {2}),
    IMAGE_FORM(Sse2, KeyMaskI420, KeyMask, KeyMask, {16, 16}, {2, 2}),
    IMAGE_FORM(Avx2, KeyMaskI420, KeyMask, KeyMask, {16, 16}, {2, 2}),
    IMAGE_FORM(Sse2, Erode3x3Block32x16, Erode3, Erode<1>, {32, 32}, {16, 16}),
    IMAGE_FORM(Avx2, Erode3x3Block32x16, Erode3, Erode<1>, {32, 32}, {16, 16}),
    IMAGE_FORM(Sse2, Erode5x5Block32x16, Erode5, Erode<2>, {32, 32}, {16, 16}),
    IMAGE_FORM(Avx2, Erode5x5Block32x16, Erode5, Erode<2>, {32, 32}, {16, 16}),
    IMAGE_FORM(Sse2, Erode7x7Block32x16, Erode7, Erode<3>, {32, 32}, {16, 16}),
    IMAGE_FORM(Avx2, Erode7x7Block32x16, Erode7, Erode<3>, {32, 32}, {16, 16}),
    IMAGE_FORM(Sse2, CombinePlanes3, Combine, Combine, {0, 2}, {1}),
    IMAGE_FORM(Avx2, CombinePlanes3, Combine, Combine, {0, 2}, {1}),
    IMAGE_FORM(Sse2, SumPlane, Sum, OnePlane, {0, 2}, {2, 2}),
    IMAGE_FORM(Sse2, SumSquares, SumSquares, OnePlane, {0, 2}, {2, 2}),
    IMAGE_FORM(Avx2, SumSquares, SumSquares, OnePlane, {0, 2}, {2, 2}),
    IMAGE_FORM(Sse2, SumProducts, SumProducts, Products, {0, 2}, {2, 2}),
    IMAGE_FORM(Avx2, SumProducts, SumProducts, Products, {0, 2}, {2, 2}),
    IMAGE_FORM(Sse2, AbsDeviation, AbsDeviation, Deviation, {0, 2}, {1}),
    IMAGE_FORM(Avx2, AbsDeviation, AbsDeviation, Deviation, {0, 2}, {1}),
    IMAGE_FORM(Sse2, IntegralImage, Integral, Integral, {0}, {0}),
    IMAGE_FORM(Sse2, ZeroWhereMask, ZeroWhereMask, TwoPlanes<0>, {0, 2}, {1}),
    IMAGE_FORM(Sse2, CompressHighlights, Compress, OnePlane, {16}, {1}),
    IMAGE_FORM(Avx2, CompressHighlights, Compress, OnePlane, {32}, {1}),
    IMAGE_FORM(Sse2, ExpandHighlights, Expand, OnePlane, {16}, {1}),
    IMAGE_FORM(Avx2, ExpandHighlights, Expand, OnePlane, {32}, {1}),
    IMAGE_FORM(Sse2, ApplyLevels, Levels16, Levels<16, 8>, {17}, {1}),
    IMAGE_FORM(Avx2, ApplyLevels, Levels32, Levels<32, 16>, {32}, {1}),
    IMAGE_FORM(Sse41, CompositeOverI420, Composite, Composite, {0, 2}, {2}),
    IMAGE_FORM(Avx2, CompositeOverI420, Composite, Composite, {0, 2}, {2}),
    IMAGE_FORM(Sse2, Unpremultiply, Unpremultiply, TwoPlanes<0, 4>, {4}, {1}),
    IMAGE_FORM(Sse2, AddPlane, Add, TwoPlanes<0>, {16}, {1}),
#else
    PIXEL_FORM(Neon, ConvertF32ToU8, FloatsToBytes, ToBytes, {0}, {0}),
    PIXEL_FORM(Neon, ConvertU8ToF32, BytesToFloats, ToFloats, {0}, {0}),
    PIXEL_FORM(Neon, RoundF32ToU8, RoundToBytes, Round, {0}, {0}),
    PIXEL_FORM(Neon, NormaliseU8ToF32, Normalise, NormaliseBytes, {0}, {0}),
    PIXEL_FORM(Neon, SplitPixels, Split, SplitToPlanes, {0}, {0}),
    PIXEL_FORM(Neon, InterleavePixels, Interleave, InterleaveColours, {0}, {0}),
    PIXEL_FORM(Neon, MergePlanes, Merge, MergeColours, {0}, {0}),
    MASK_FORM(Neon, BoxFilter3x3, Box, TwoPlanes<1>, {16}, {2}),
    IMAGE_FORM(Neon, BoxFilter3x3By16, Box, TwoPlanes<1>, {16}, {2}),
    MASK_FORM(Neon, MaxFilter3x3, Maximum, TwoPlanes<1>, {16}, {2}),
    IMAGE_FORM(Neon, MinFilter3x3, Minimum, TwoPlanes<1>, {16}, {2}),
    MASK_FORM(Neon, TemporalBlend, Blend, Blend, {16, 16}, {1}),
    IMAGE_FORM(Neon, TemporalBlend7To3, Blend7To3, Blend, {16, 16}, {1}),
    IMAGE_FORM(Neon, BoxFilter3x3InPlace, BoxInPlace, InPlace, {16, 8}, {4, 2}),
    IMAGE_FORM(Neon, StretchContrast, Stretch, Stretch, {16, 16}, {1}),
    IMAGE_FORM(Neon, StretchContrastGain2, StretchGain2, Stretch, {16, 16}, {1}),
    IMAGE_FORM(Neon, WeightedFilter5H, WeightedH, WeightedH, {4, 4}, {1}),
    IMAGE_FORM(Neon, WeightedFilter5V, WeightedV, WeightedV, {4, 4}, {2}),
    IMAGE_FORM(Neon, KeyMaskI420, KeyMask, KeyMask, {16, 16}, {2, 2}),
    IMAGE_FORM(Neon, Erode3x3Block32x16, Erode3, Erode<1>, {32, 32}, {16, 16}),
    IMAGE_FORM(Neon, Erode5x5Block32x16, Erode5, Erode<2>, {32, 32}, {16, 16}),
    IMAGE_FORM(Neon, Erode7x7Block32x16, Erode7, Erode<3>, {32, 32}, {16, 16}),
    IMAGE_FORM(Neon, CombinePlanes3, Combine, Combine, {0, 2}, {1}),
    IMAGE_FORM(Neon, SumPlane, Sum, OnePlane, {0, 2}, {2, 2}),
    IMAGE_FORM(Neon, SumSquares, SumSquares, OnePlane, {0, 2}, {2, 2}),
    IMAGE_FORM(Neon, SumProducts, SumProducts, Products, {0, 2}, {2, 2}),
    IMAGE_FORM(Neon, AbsDeviation, AbsDeviation, Deviation, {0, 2}, {1}),
    IMAGE_FORM(Neon, IntegralImage, Integral, Integral, {0}, {0}),
    IMAGE_FORM(Neon, CompressHighlights, Compress, OnePlane, {16}, {1}),
    IMAGE_FORM(Neon, ExpandHighlights, Expand, OnePlane, {16}, {1}),
    IMAGE_FORM(Neon, ApplyLevels, UniformLevels, Levels<1, 1>, {1}, {1}),
    IMAGE_FORM(Neon, CompositeOverI420, Composite, Composite, {0, 2}, {2}),
    IMAGE_FORM(Neon, Unpremultiply, Unpremultiply, TwoPlanes<0, 4>, {4}, {1}),
    IMAGE_FORM(Neon, AddPlane, Add, TwoPlanes<0>, {16}, {1}),
#endif
  };
  return forms;
}

}  // namespace ns_qim::test
