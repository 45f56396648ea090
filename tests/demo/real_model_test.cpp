// Background replacement with trained weights, through the shared library. scripts/check-demo runs
// this from inside the demo's bundle, where the models and the photo are.

#include <gtest/gtest.h>
#include <qimFramework.h>
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/codes.h"

namespace ns_qim {
namespace {

constexpr int kWidth = 256;
constexpr int kHeight = 144;
constexpr int kPixels = kWidth * kHeight;
constexpr MethodId kMethod = QIM_METHOD_BackgroundReplacement;

using Argb = std::vector<std::uint8_t>;
using Mask = std::vector<std::uint8_t>;

Argb Photo() {
  int width = 0;
  int height = 0;
  const std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> rgba(
      stbi_load("astronaut.png", &width, &height, nullptr, 4), stbi_image_free);
  if (!rgba) throw std::runtime_error("astronaut.png is missing: run scripts/check-demo");
  Argb frame(4 * kPixels);
  // The rotation below moves each byte up by one, which turns RGBA into ARGB: red goes from byte 0
  // to byte 1, and the last alpha comes round to the front.
  stbir_resize_uint8(rgba.get(), width, height, 0, frame.data(), kWidth, kHeight, 0, 4);
  // Every pixel is opaque, so it does not matter whose alpha byte a pixel ends up with.
  std::rotate(frame.begin(), frame.end() - 1, frame.end());
  return frame;
}

// Moved to the right; the left edge repeats.
Argb Panned(const Argb& frame, int offset) {
  Argb panned(frame.size());
  for (int i = 0; i < kPixels; ++i) {
    // Column 10 with an offset of 5 copies column 5; column 3 would fall off the left edge, so it
    // steps back by min(5, 3) and copies column 0.
    std::copy_n(&frame[4 * (i - std::min(offset, i % kWidth))], 4, &panned[4 * i]);
  }
  return panned;
}

Argb WithSensorNoise(Argb frame, std::minstd_rand& random) {
  for (std::uint8_t& byte : frame) {
    // Adds -3 to 3. The sum is an int and is clamped, so that 254 + 3 gives 255 rather than
    // wrapping to 1.
    byte = std::clamp(byte + static_cast<int>(random() % 7) - 3, 0, 255);
  }
  return frame;
}

std::pair<int, int> RangeIn(const Mask& mask, int left, int top, int width, int height) {
  // Starts inverted, so that the first row replaces both ends. The rectangle must lie inside the
  // mask and have a width.
  std::pair<int, int> range{255, 0};
  for (int y = top; y < top + height; ++y) {
    const auto row = mask.begin() + y * kWidth + left;
    const auto [low, high] = std::minmax_element(row, row + width);
    range = {std::min<int>(range.first, *low), std::max<int>(range.second, *high)};
  }
  return range;
}

// At least one of the masks must reach 128 somewhere, or the division is 0 by 0.
double IntersectionOverUnion(const Mask& a, const Mask& b) {
  int both = 0;
  int either = 0;
  for (int i = 0; i < kPixels; ++i) {
    both += a[i] >= 128 && b[i] >= 128;
    either += a[i] >= 128 || b[i] >= 128;
  }
  return static_cast<double>(both) / either;
}

// The furthest that the mask strays where the base model is sure of the person or the background.
int Ghost(const Mask& mask, const Mask& base) {
  int ghost = 0;
  for (int i = 0; i < kPixels; ++i) {
    // The soft edges of the base mask, 1 to 253, are skipped: there it is not sure itself.
    if (base[i] == 0 || base[i] >= 254) ghost = std::max(ghost, std::abs(mask[i] - base[i]));
  }
  return ghost;
}

int Distance(const Mask& a, const Mask& b) {
  int sum = 0;
  // At most 255 x 36864, about 9.4 million, so an int holds the sum.
  for (int i = 0; i < kPixels; ++i) sum += std::abs(a[i] - b[i]);
  return sum;
}

// One stream of frames, with every model of its tier loaded.
class Stream {
 public:
  explicit Stream(MethodFlags tier) {
    frame_.planes[0] = pixels_.data();
    frame_.width = frame_.roiWidth = kWidth;
    frame_.height = frame_.roiHeight = kHeight;
    frame_.strides[0] = 4 * kWidth;
    frame_.pixelFormat = PIXEL_ARGB;

    // The counter is shared by all streams, and this restarts it. A second stream may be made
    // while an older one lives, since the older one's constructor has already waited for its
    // loads.
    loaded = 0;
    QimSpecialFeature(QIM_FEATURE_SetLogCallback, reinterpret_cast<void*>(&CountLoads), nullptr);
    EXPECT_CODE(CreateQimInterface(&qim_), kSuccess);
    EXPECT_CODE(qim_->CreateMethod(kMethod, BackendFlag::COREML | tier), kSuccess);
    // BASIC waits for one model and STANDARD for two, so that later results do not depend on how
    // fast the second loads. The 10000 pauses of a millisecond bound the wait if a load fails.
    const int models = tier == QualityFlag::BASIC ? 1 : 2;
    for (int waited = 0; loaded < models && waited < 10000; ++waited) Pause();
    EXPECT_EQ(loaded, models);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() { DestroyQimInterface(qim_); }

  Mask Run(const Argb& picture) {
    // Copied in place, because the frame points at this memory.
    std::ranges::copy(picture, pixels_.begin());
    // Values from the last run must not pass for new ones: 77 and -1 stay visible if the engine
    // writes nothing.
    std::ranges::fill(mask_, 77);
    probability_ = -1;
    const DataItem items[] = {{0, &frame_}, {0, &record_}, {0, nullptr}, {0, &probability_}};
    EXPECT_CODE(qim_->SetMethodIO(kMethod, items, 4), kSuccess);
    ErrorCode code = kSuccess;
    while ((code = qim_->RunMethod(kMethod)) == kStillLoading) Pause();
    EXPECT_CODE(code, kSuccess);
    return mask_;
  }

  // Negative unless the last frame went through the STANDARD tier's base model.
  float probability() const { return probability_; }

 private:
  static void CountLoads(const char* line) { loaded += std::strstr(line, "=SUC;") != nullptr; }
  static void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

  // Atomic, because the constructor polls it while another thread may log a load.
  static inline std::atomic<int> loaded;
  Argb pixels_ = Argb(4 * kPixels);
  Mask mask_ = Mask(kPixels);
  VideoFrame frame_{};
  // Keeps the address of `mask_`, which must therefore be declared first and never change its
  // size.
  TensorDesc record_{TensorType::U8, mask_.data(), kPixels};
  float probability_ = -1;
  qimInterface* qim_ = nullptr;
};

// A stream's first frame always goes through the base model.
Mask BaseMask(const Argb& frame) { return Stream(QualityFlag::STANDARD).Run(frame); }

class EachTier : public testing::TestWithParam<MethodFlags> {};

INSTANTIATE_TEST_SUITE_P(RealModel, EachTier,
                         testing::Values(QualityFlag::BASIC, QualityFlag::STANDARD),
                         [](const auto& row) {
                           return row.param == QualityFlag::BASIC ? "Basic" : "Standard";
                         });

TEST_P(EachTier, TheFaceIsInsideAndTheCornerOutside) {
  Stream stream(GetParam());
  // The second frame meets the state that the first one left in the stream.
  for (const char* frame : {"first frame", "second frame"}) {
    const Mask mask = stream.Run(Photo());
    EXPECT_GE(RangeIn(mask, 96, 26, 28, 16).first, 240) << "eyes to mouth, " << frame;
    EXPECT_LE(RangeIn(mask, 0, 0, 48, 24).second, 15) << "upper left corner, " << frame;
  }
}

TEST_P(EachTier, AGreyFrameGivesAnEmptyMask) {
  const Argb grey(4 * kPixels, 128);
  EXPECT_EQ(std::ranges::max(Stream(GetParam()).Run(grey)), 0) << "as the first frame";

  // Here the stream has already seen a person in the photo, and none of that may linger.
  Stream stream(GetParam());
  stream.Run(Photo());
  EXPECT_EQ(std::ranges::max(stream.Run(grey)), 0) << "after the photo";
}

TEST(RealModel, TheTiersAgreeInsideTheBasicBorder) {
  const Mask basic = Stream(QualityFlag::BASIC).Run(Photo());
  const Mask standard = BaseMask(Photo());
  // A border of 4 pixels is left out; elsewhere the tiers may differ by one level.
  for (int y = 4; y < kHeight - 4; ++y) {
    for (int x = 4; x < kWidth - 4; ++x) {
      ASSERT_NEAR(basic[y * kWidth + x], standard[y * kWidth + x], 1) << x << ", " << y;
    }
  }
}

TEST(RealModel, TheProbabilityTellsAPersonFromNobody) {
  Stream stream(QualityFlag::STANDARD);
  stream.Run(Argb(4 * kPixels, 128));
  EXPECT_NEAR(stream.probability(), 0, 0.05);
  // A value near 1 also shows that the base model ran on this second frame, as Run had reset the
  // probability to -1.
  stream.Run(Photo());
  EXPECT_NEAR(stream.probability(), 1, 0.05);
}

TEST(RealModel, APanningPersonLeavesNoGhost) {
  constexpr int kTurn = 60;  // The pan turns back here, to keep the person in view.
  const Argb photo = Photo();
  std::map<int, Mask> baseMasks;
  int temporalFrames = 0;
  double lowest = 1;
  for (int speed = 0; speed <= 20; ++speed) {
    Stream stream(QualityFlag::STANDARD);
    for (int i = 0; i < 8; ++i) {
      // A triangle wave between 0 and 60: at speed 20, frame 3 is at 60, frame 4 back at 40 and
      // frame 7 at 20.
      const int offset = kTurn - std::abs(speed * i % (2 * kTurn) - kTurn);
      const Argb frame = Panned(photo, offset);
      // Kept by offset, since each base mask needs a new stream with its models loaded, and
      // different speeds meet the same offsets.
      if (!baseMasks.contains(offset)) baseMasks[offset] = BaseMask(frame);

      const Mask mask = stream.Run(frame);
      const double overlap = IntersectionOverUnion(mask, baseMasks[offset]);
      EXPECT_GE(overlap, 0.9) << "speed " << speed << ", frame " << i;
      EXPECT_LE(Ghost(mask, baseMasks[offset]), 32) << "speed " << speed << ", frame " << i;
      lowest = std::min(lowest, overlap);
      // A negative probability means that the base model did not run. A speed of 0 is left out
      // because its picture never moves.
      temporalFrames += speed > 0 && stream.probability() < 0;
    }
  }
  EXPECT_GT(temporalFrames, 0) << "no moving frame went through the temporal model";
  std::printf("lowest overlap %.3f; %d moving frames were temporal\n", lowest, temporalFrames);
}

TEST(RealModel, TheTemporalModelSteadiesANoisyPicture) {
  const Argb photo = Photo();
  const auto flicker = [&photo](MethodFlags tier) {
    // The default seed gives both tiers the same 21 noisy frames, so only the models can make the
    // sums differ.
    std::minstd_rand random;
    Stream stream(tier);
    Mask previous = stream.Run(WithSensorNoise(photo, random));
    double sum = 0;
    for (int i = 0; i < 20; ++i) {
      Mask mask = stream.Run(WithSensorNoise(photo, random));
      sum += Distance(mask, previous);
      previous = std::move(mask);
    }
    return sum;
  };
  const double share = flicker(QualityFlag::STANDARD) / flicker(QualityFlag::BASIC);
  EXPECT_LT(share, 0.7);
  std::printf("STANDARD flickers %.2f times as much as BASIC\n", share);
}

}  // namespace
}  // namespace ns_qim
