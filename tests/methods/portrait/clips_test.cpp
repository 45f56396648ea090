// Short clips through the public interface. portrait_models.py says what each network computes.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "tests/methods/portrait/portrait_models.h"
#include "tests/support/codes.h"
#include "tests/support/counted_new.h"
#include "tests/support/held_load.h"
#include "tests/support/host.h"

namespace ns_qim::test {
namespace {

using namespace QualityFlag;
using BackendFlag::COREML;

constexpr MethodId kId = QIM_METHOD_BackgroundReplacement;
constexpr uint8_t kUntouched = 7;

using Field = std::function<int(int x, int y)>;

// A textured box as the person in red, which the base networks return as the mask. Green is a
// BGRA frame's luma. Blue differs with every frame; its first pixel is the person probability.
struct Scene {
  // The person's values lie in 216 to 255 and the background's in 0 to 15, so a threshold of 128
  // parts them cleanly. The box covers columns 60 to 179 and rows 20 to 129 before the shift.
  int Red(int x, int y) const {
    const bool person = x >= 60 + shift && x < 180 + shift && y >= 20 && y < 130;
    return person ? 255 - (x * 3 + y * 7) % 40 : (x + 5 * y) % 16;
  }
  // At 90 percent the person's luma lies in 194 to 229 and the background's in 0 to 13. The spot
  // does not move with the shift.
  int Green(int x, int y) const {
    const bool inSpot = x >= 100 && x < 100 + spot && y >= 50 && y < 50 + spot;
    return inSpot ? 0 : Red(x, y) * greenPercent / 100;
  }
  int Blue(int x, int y) const {
    // The first pixel is read as a fraction of 256: 192 stands for a probability of 0.75. The
    // other values stay below 209.
    return x + y == 0 ? probability : (x * x + 11 * y + 37 * number) % 209;
  }

  int number = 0;
  int shift = 0;
  int probability = 192;
  int greenPercent = 90;
  int spot = 0;  // The side of a square on the person whose luma drops to 0: motion on it alone.
};

struct Portrait : testing::Test {
  Portrait() { InstallPortraitModels(sandbox); }

  // Destroying the method first drops its history, so the next frame counts as the first of a
  // clip. Flags that contain BASIC wait with a count of 1 even when larger tiers are asked for
  // beside it.
  void Start(MethodFlags quality, int workingWidth, PixelFormat format = PIXEL_BGRA) {
    host->DestroyMethod(kId);
    sandbox.Release();
    ASSERT_CODE(host.CreateAndWait(kId, COREML | quality, quality & BASIC ? 1 : 2), 0);
    Bind(workingWidth, format);
  }

  void Bind(int workingWidth, PixelFormat format = PIXEL_BGRA) {
    width = workingWidth;
    height = width * 9 / 16;
    // Made before the last one goes, so that every binding is of a frame at a new address.
    image = std::make_unique<Image>(width, height, format, /*rowPadding=*/24);
    // One byte more than the frame has pixels. It is offered to the method as part of the record
    // and must stay untouched, which Holds checks.
    mask.emplace(width * height + 1, kUntouched);
    hair.emplace(width * height + 1, kUntouched);
    EXPECT_CODE(
        host.Bind(kId, {&image->frame, &mask->desc, nullptr, &probability, &valid, &hair->desc}),
        0);
  }

  // Paints the scene into the bound frame in place and runs without binding again, so consecutive
  // calls make up a clip. The colours sit at bytes 2, 1, 0 in BGRA and at 1, 2, 3 in ARGB.
  ErrorCode Run(const Scene& scene) {
    const bool bgra = image->frame.pixelFormat == PIXEL_BGRA;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        uint8_t* pixel = image->Pixel(x, y);
        pixel[bgra ? 2 : 1] = scene.Red(x, y);
        pixel[bgra ? 1 : 2] = scene.Green(x, y);
        pixel[bgra ? 0 : 3] = scene.Blue(x, y);
      }
    }
    return host->RunMethod(kId);
  }

  testing::AssertionResult Holds(const Buffer<uint8_t>& plane, const Field& expected) const {
    // Runs one step past the last pixel on purpose, to the spare byte that Bind added.
    for (int i = 0; i <= width * height; ++i) {
      const int wanted = i < width * height ? expected(i % width, i / width) : kUntouched;
      if (plane.values[i] == wanted) continue;
      return testing::AssertionFailure() << "(" << i % width << ", " << i / width << ") is "
                                         << +plane.values[i] << ", not " << wanted;
    }
    return testing::AssertionSuccess();
  }

  testing::AssertionResult Gives(const Scene& scene, const Field& expected) {
    const ErrorCode result = Run(scene);
    return result ? testing::AssertionFailure() << Hex(result) : Holds(*mask, expected);
  }

  // The field worked out once, with its edges repeated outwards.
  Field Plane(const Field& field) const {
    // The values are computed here and now, so the result no longer depends on anything the field
    // refers to. Copies of the returned function share one vector.
    auto values = std::make_shared<std::vector<int>>();
    for (int i = 0; i < width * height; ++i) values->push_back(field(i % width, i / width));
    return [values, w = width, h = height](int x, int y) {
      return (*values)[std::clamp(y, 0, h - 1) * w + std::clamp(x, 0, w - 1)];
    };
  }

  // 255 wherever the field reaches the level within a pixel's 3 x 3 neighbourhood.
  Field Grown(const Field& field, int level) const {
    return Plane([level, plane = Plane(field)](int x, int y) {
      // Walks the neighbourhood row by row: i = 5 gives the offsets (1, 0). At the borders the
      // plane repeats its edge, so no neighbour falls outside.
      for (int i = 0; i < 9; ++i) {
        if (plane(x + i % 3 - 1, y + i / 3 - 1) >= level) return 255;
      }
      return 0;
    });
  }

  HeldLoad sandbox;
  int width = 0;
  int height = 0;
  std::unique_ptr<Image> image;
  std::optional<Buffer<uint8_t>> mask;
  std::optional<Buffer<uint8_t>> hair;
  float probability = -1;
  uint32_t valid = 0;
  Host host;
};

int Nothing(int /*x*/, int /*y*/) { return 0; }

Field BaseMask(Scene scene) {
  return [=](int x, int y) { return scene.Red(x, y); };
}

// The mask of a frame that is no keyframe. It builds on the keyframe's mask, not on the previous
// frame's: a stored 240 and a blue of 100 give (720 + 100) / 4 = 205.
Field CarriedOn(Scene keyframe, Scene scene) {
  return [=](int x, int y) { return (3 * keyframe.Red(x, y) + scene.Blue(x, y)) / 4; };
}

// A stored value of 240 and a luma of 216 give (480 + 216) / 4 = 174.
Field Refined(const Field& stored, Scene scene) {
  return [=](int x, int y) { return (2 * stored(x, y) + scene.Green(x, y)) / 4; };
}

TEST_F(Portrait, BasicRepeatsTheEdgesOfItsSmallerGridWhateverOtherTiersAreAskedFor) {
  for (const MethodFlags quality : {BASIC, BASIC | SUPREME | PREMIUM}) {
    Start(quality, 256);
    const Scene scene{.probability = 0};
    EXPECT_TRUE(Gives(scene, [&](int x, int y) {
      // In a 256 x 144 frame the outer four pixels on each side repeat the nearest one inside:
      // columns 0 to 3 show column 4, and columns 252 to 255 show column 251. The probability of 0
      // does not empty the mask in this tier.
      return scene.Red(std::clamp(x, 4, 251), std::clamp(y, 4, 139));
    }));
  }
  EXPECT_EQ(probability, -1);
}

TEST_F(Portrait, StandardCarriesAKeyframesMaskOnUntilThePersonMoves) {
  for (const PixelFormat format : {PIXEL_BGRA, PIXEL_ARGB}) {
    SCOPED_TRACE(format);
    // The second round passes no quality flag at all and expects the results of STANDARD.
    Start(format == PIXEL_BGRA ? STANDARD : 0, 256, format);
    // The moved scene has a probability of 128 / 256 = 0.5, which must not reach the host, because
    // the binding has already had its value.
    const Scene first{0}, still{1}, moved{2, 30, 128}, stillAgain{3, 30};
    EXPECT_TRUE(Gives(first, BaseMask(first)));
    EXPECT_EQ(probability, 0.75f);
    EXPECT_TRUE(Gives(still, CarriedOn(first, still)));
    EXPECT_TRUE(Gives(moved, BaseMask(moved)));
    EXPECT_TRUE(Gives(stillAgain, CarriedOn(moved, stillAgain)));
    EXPECT_EQ(probability, 0.75f);  // Once per binding.

    Bind(256, format);
    // The new binding is told the probability once more, now 224 / 256 = 0.875.
    const Scene back{4, 0, 224}, backStill{5, 0, 224};
    EXPECT_TRUE(Gives(back, BaseMask(back)));
    EXPECT_TRUE(Gives(backStill, CarriedOn(back, backStill)));
    EXPECT_EQ(probability, 0.875f);
    EXPECT_EQ(valid, 0u);
    EXPECT_TRUE(hair->All(kUntouched));
  }
}

TEST_F(Portrait, StandardNeedsSixFramesToChangeItsMindAboutAPerson) {
  Start(STANDARD, 256);
  // The limit lies at 64 of 256: 64 still counts as a person and 63 does not.
  const Scene present{0, 0, 64}, absent{1, 30, 63};
  EXPECT_TRUE(Gives(present, BaseMask(present)));
  // The person is held to be there for five more frames, but none of these masks is carried on:
  // the repeated frames do not move, and yet each gets the base network's own mask.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Gives(absent, BaseMask(absent))) << i;
  EXPECT_TRUE(Gives(absent, Nothing));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Gives(present, Nothing)) << i;
  // The sixth frame in a row brings the person back with a fresh keyframe, and the one after it is
  // carried on again.
  EXPECT_TRUE(Gives(present, BaseMask(present)));
  EXPECT_TRUE(Gives(present, CarriedOn(present, present)));
}

// Motion on the person alone is carried on only while the mask keeps its area, which is that of the
// mask the host was given, not of what the host has since made of it.
TEST_F(Portrait, StandardWeighsTheMaskItGaveWhateverTheHostDoesWithIt) {
  Start(STANDARD, 256);
  const Scene first{0}, spotted{.number = 1, .spot = 30};
  EXPECT_TRUE(Gives(first, BaseMask(first)));
  // An emptied mask has no area, and that would call for a keyframe. The spotted scene would then
  // get its base mask, without the blue that CarriedOn mixes in.
  std::fill_n(mask->values.begin(), width * height, 0);
  EXPECT_TRUE(Gives(spotted, CarriedOn(first, spotted)));
}

TEST_F(Portrait, StandardGivesAShortRecordWhatFitsAndKeepsTheWholeMask) {
  Start(STANDARD, 256);
  const Scene first{0}, still{1};
  mask->desc.count = 100;
  ASSERT_CODE(Run(first), 0);
  for (int x = 0; x < 100; ++x) ASSERT_EQ(mask->values[x], first.Red(x, 0)) << x;
  // The buffer holds 256 * 144 + 1 bytes, of which 100 were written; that leaves 256 * 144 - 99.
  EXPECT_EQ(std::count(mask->values.begin() + 100, mask->values.end(), kUntouched), 256 * 144 - 99);
  mask->desc.count = mask->values.size();
  EXPECT_TRUE(Gives(still, CarriedOn(first, still)));
}

TEST_F(Portrait, RunsOnTheBaseNetworkAloneAsSoonAsThatHasLoaded) {
  EXPECT_CODE(host->CreateMethod(kId, COREML | PREMIUM), 0);
  Bind(256);
  // The first run comes while both loads are held, so it must report that and leave the mask
  // alone.
  ErrorCode result = Run({});
  EXPECT_CODE(result, -13);
  EXPECT_TRUE(mask->All(kUntouched));

  // Lets one load through. The mask is then the base network's, unrefined, although PREMIUM was
  // asked for.
  sandbox.Release(1);
  while (result == kStillLoading) result = host->RunMethod(kId);
  EXPECT_TRUE(Holds(*mask, BaseMask({})));
  // Lets the load that is still held go before the fixture is torn down.
  sandbox.Release();
}

TEST_F(Portrait, PremiumAndUltimateRefineAgainstTheLastKeyframesRefinedMask) {
  for (const auto& [quality, size] :
       {std::pair{PREMIUM | ULTIMATE, 256}, {ULTIMATE | SUPREME, 512}}) {
    SCOPED_TRACE(size);
    Start(quality, size);
    const Scene first{0}, moved{1, 30};
    const Field reference = Refined(BaseMask(first), first);
    EXPECT_TRUE(Gives(first, reference));
    EXPECT_TRUE(Gives(first, Refined(reference, first)));
    // The third frame equals the second, because both refine the keyframe's stored mask. A red of
    // 240 with a luma of 216 gives 174, then 141 twice; were the stored mask replaced every time,
    // the third would be 124.
    EXPECT_TRUE(Gives(first, Refined(reference, first)));
    EXPECT_TRUE(Gives(moved, Refined(BaseMask(moved), moved)));

    // Starts afresh so that this is a first frame, where a low probability empties the mask at
    // once instead of after six frames.
    Start(quality, size);
    EXPECT_TRUE(Gives({.probability = 0}, Nothing));
  }
  EXPECT_EQ(probability, -1);
  EXPECT_EQ(valid, 0u);
}

// Steadies a luma against the previous frame's value, except near black and white, where the
// current one passes unchanged. The weights depend on the processor, 3 : 2 or 7 : 3, and the
// fixed-point division rounds down: on aarch64, 100 and 50 give 400 * 13107 >> 16 = 79, not 80.
int Blend(int previous, int current) {
  if (current < 14 || current > 241) return current;
#if defined(__aarch64__)
  return (3 * previous + 2 * current) * 13107 >> 16;
#else
  return (7 * previous + 3 * current) * 6554 >> 16;
#endif
}

TEST_F(Portrait, SupremeFadesTheMatteAwayFromTheSteadiedTemporalMask) {
  Start(SUPREME, 512);
  // The dim frames' temporal masks reach 128 only with the help of the blend, and less each time.
  const Scene first{0}, dim{1, 0, 192, 30}, dimAgain{2, 0, 192, 30};
  Field temporal;
  for (const Scene& scene : {first, dim, dimAgain}) {
    // Plane evaluates the lambda before the assignment, so inside it the name still means the
    // previous frame's mask, or an empty function on the first frame. On aarch64 a red of 240 runs
    // through 216, 158 and 123, and so drops below 128 on the third frame.
    temporal = Plane([&](int x, int y) {
      return temporal ? Blend(temporal(x, y), scene.Green(x, y)) : scene.Green(x, y);
    });
    // Growing twice by one pixel reaches two pixels out in every direction.
    const Field region = Grown(Grown(temporal, 128), 255);
    EXPECT_TRUE(Gives(scene, [&](int x, int y) {
      int sum = 0;
      for (int i = 0; i < 9; ++i) sum += region(x + i % 3 - 1, y + i / 3 - 1);
      // The weight 57 / 512 stands in for a ninth and the division truncates: nine set neighbours
      // give 57 * 2295 / 512 = 255 and keep the matte whole, while a single one gives 28. The
      // order of the integer divisions is part of the expected result.
      return static_cast<int>(3 * scene.Red(x, y) / 4 * (57 * sum / 512 / 255.0f));
    })) << scene.number;
    // Blue ends at 208, so just the values 205 to 208 start a patch of hair, which then grows by
    // one pixel.
    EXPECT_TRUE(Holds(*hair, Grown([&](int x, int y) { return scene.Blue(x, y); }, 205)));
  }
  EXPECT_EQ(valid, 1u);

  Start(SUPREME, 512);
  EXPECT_TRUE(Gives({.probability = 0}, Nothing));
  EXPECT_TRUE(Holds(*hair, Nothing));
}

TEST_F(Portrait, GivesTheHostNoMoreThanItsRecordHoldsAndDoesWithoutAHairMask) {
  Start(SUPREME, 512);
  ASSERT_CODE(Run({}), 0);
  hair->desc.data = nullptr;  // Emptied since it was bound.
  EXPECT_CODE(Run({1, 0, 192, 30}), 0xDEEBFFBF);
  hair->desc.data = hair->values.data();
  // The same scene again, after the refused run. The comparison at the end also shows that the
  // refused frame has not entered the history, for the second clip never contains it.
  ASSERT_CODE(Run({1, 0, 192, 30}), 0);
  const std::vector<uint8_t> expected = mask->values;

  host->DestroyMethod(kId);
  ASSERT_CODE(host.CreateAndWait(kId, COREML | SUPREME, 2), 0);
  mask.emplace(expected.size(), kUntouched);
  // Two items are enough; the positions after the mask may be left out, the hair mask among them.
  host.Bind(kId, {&image->frame, &mask->desc});
  // Set after binding and still effective: this method reads the host's record at each run.
  mask->desc.count = 100;
  ASSERT_CODE(Run({}), 0);
  EXPECT_EQ(std::count(mask->values.begin() + 100, mask->values.end(), kUntouched), 512 * 288 - 99);
  mask->desc.count = expected.size();
  ASSERT_CODE(Run({1, 0, 192, 30}), 0);
  EXPECT_TRUE(mask->values == expected);  // The short record has not shortened the history.
}

TEST_F(Portrait, AllocatesNothingAfterTheFirstTwoFrames) {
  for (const MethodFlags quality : {BASIC, STANDARD, PREMIUM, SUPREME}) {
    Start(quality, quality == SUPREME ? 512 : 256);
    for (int frame = 0; frame < 2; ++frame) ASSERT_CODE(Run({}), 0);
    const int64_t before = Allocations();
    // A moved person, a still one and a change back with no probability. The codes are merged and
    // checked after the count has been taken, so that no assertion runs in between.
    const ErrorCode results = Run({1, 30}) | Run({2, 30}) | Run({3, 0, 0});
    EXPECT_EQ(Allocations() - before, 0) << std::hex << quality;
    EXPECT_CODE(results, 0);
  }
}

TEST_F(Portrait, RefusesBadBindingsAndStaysUsable) {
  sandbox.Release();
  ASSERT_CODE(host.CreateAndWait(kId, COREML, 2), 0);
  Image early(256, 144);
  EXPECT_EQ(KindOf(host->RunMethod(kId)), ErrorKind::NULL_OR_EMPTY);
  EXPECT_CODE(host.Bind(kId, {&early.frame, nullptr}), 0xFECFFFBF);
  // The refused binding has not made the method ready to run.
  EXPECT_EQ(KindOf(host->RunMethod(kId)), ErrorKind::NULL_OR_EMPTY);
  EXPECT_CODE(host.Bind(kId, std::vector<void*>(7, &early.frame)), 0xFBC9FFBA);

  Bind(256);
  using enum ErrorKind;
  // Each row spoils the frame after it was bound, so the checks have to happen at every run. The
  // gray row also sets a stride of 256, which fits one byte per pixel, and 1023 is one byte less
  // than 256 pixels of four bytes need.
  const struct {
    const char* name;
    void (*spoil)(VideoFrame&);
    ErrorKind kind;
  } rows[] = {
      {"no plane", [](VideoFrame& f) { f.planes[0] = nullptr; }, NULL_OR_EMPTY},
      {"gray", [](VideoFrame& f) { f.pixelFormat = PIXEL_GRAY8, f.strides[0] = 256; },
       TYPE_MISMATCH},
      {"planar", [](VideoFrame& f) { f.pixelFormat = PIXEL_PLANAR3; }, TYPE_MISMATCH},
      {"width", [](VideoFrame& f) { f.width = 512; }, INVALID_ARGUMENT},
      {"height", [](VideoFrame& f) { f.height = 143; }, INVALID_ARGUMENT},
      {"region width", [](VideoFrame& f) { f.roiWidth = 128; }, INVALID_ARGUMENT},
      {"region height", [](VideoFrame& f) { f.roiHeight = 288; }, INVALID_ARGUMENT},
      {"region x", [](VideoFrame& f) { f.roiX = 4; }, INVALID_ARGUMENT},
      {"region y", [](VideoFrame& f) { f.roiY = 1; }, INVALID_ARGUMENT},
      {"stride", [](VideoFrame& f) { f.strides[0] = 1023; }, INVALID_ARGUMENT},
  };
  const VideoFrame good = image->frame;
  for (const auto& row : rows) {
    row.spoil(image->frame);
    EXPECT_EQ(KindOf(host->RunMethod(kId)), row.kind) << row.name;
    image->frame = good;
  }
  // A mask that the host has emptied since it was bound.
  for (const TensorDesc emptied : {TensorDesc{TensorType::U8, nullptr, mask->desc.count},
                                   TensorDesc{TensorType::U8, mask->values.data(), 0}}) {
    // Puts the emptied record in place and keeps the bound one, which is restored before the next
    // case.
    const TensorDesc bound = std::exchange(mask->desc, emptied);
    EXPECT_CODE(host->RunMethod(kId), 0xDEECFFBF) << emptied.count;
    mask->desc = bound;
  }
  EXPECT_TRUE(mask->All(kUntouched));
  // A full base mask after all the refusals: none of them has left anything behind that hinders a
  // normal first frame.
  EXPECT_TRUE(Gives({}, BaseMask({})));
}

TEST_F(Portrait, RefusesAModelWhoseOutputsDoNotServeItsTier) {
  const struct {
    MethodFlags quality;
    const char *model, *fixture;
    uint32_t code;
  } rows[] = {
      {STANDARD, "bgr_mac", "bgr_mac_basic", 0xFF0AFFBF},  // Too short for the table.
      {STANDARD, "bgr_mac", "without_probability", 0xFF25FFC0},
      {PREMIUM, "bgr_mac_premium", "bgr_mac", 0xFF18FFC0},  // No features.
  };
  for (const auto& row : rows) {
    InstallPortraitModel(sandbox, row.model, row.fixture);
    // Creation succeeds with each of these models; the unsuitable output comes to light at the
    // first run.
    Start(row.quality, 256);
    EXPECT_CODE(Run({}), row.code) << row.fixture;
    EXPECT_TRUE(mask->All(kUntouched)) << row.fixture;
  }
}

}  // namespace
}  // namespace ns_qim::test
