/*
 * Runs the super resolution method on gray images through the public interface, with networks for
 * three input heights. Each test installs the models, creates the method and then calls Run, which
 * binds the input and output frames before running. The output is compared byte by byte, so that a
 * refused run is also seen to have written nothing.
 */
#include "tests/support/codes.h"
#include "tests/support/host.h"
#include "tests/support/sandbox.h"

namespace ns_qim::test {
namespace {

constexpr MethodId kId = QIM_METHOD_SuperResolution;

struct SuperResolution : testing::Test {
  void Install(const char* model, const char* fixture) {
    sandbox.InstallCompiledModel(model, "", Fixture(fixture));
  }
  ErrorCode Run(Image& input, Image& output) {
    host.Bind(kId, {&input.frame, &output.frame});
    return host->RunMethod(kId);
  }

  Sandbox sandbox;
  Host host;
};

TEST_F(SuperResolution, FillsTheOutputRegionFromTheNetworkOfItsSize) {
  for (const char* model : {"sr_180p", "sr_270p", "sr_360p"}) Install(model, model);
  ASSERT_CODE(host->CreateMethod(kId, BackendFlag::COREML), 0);

  // Each fixture adds its own offset to the pixels: 1, 2 and 3. The result therefore shows which
  // of the three networks has served the size.
  int offset = 0;
  for (const auto& [width, height] : {std::pair{320, 180}, {480, 270}, {640, 360}}) {
    ++offset;
    Image input(width, height, PIXEL_GRAY8, 5);
    // The values end at 250, so adding up to 3 does not wrap. The row padding is filled too, and a
    // reader that ignored the stride would produce wrong pixels.
    for (size_t i = 0; i < input.bytes.size(); ++i) input.bytes[i] = i % 251;
    Image output(3 * width + 16, 3 * height + 24, PIXEL_GRAY8);
    Image expected(3 * width + 16, 3 * height + 24, PIXEL_GRAY8);
    // The region leaves a margin on all four sides: 10 and 6 columns, 20 and 4 rows. Comparing
    // whole buffers shows that the margin stays as it was.
    output.frame.roiX = 10;
    output.frame.roiY = 20;
    output.frame.roiWidth = 3 * width;
    output.frame.roiHeight = 3 * height;
    for (int y = 0; y < 3 * height; ++y) {
      for (int x = 0; x < 3 * width; ++x) {
        *expected.Pixel(10 + x, 20 + y) = *input.Pixel(x / 3, y / 3) + offset;
      }
    }
    EXPECT_CODE(Run(input, output), 0);
    EXPECT_TRUE(output.bytes == expected.bytes) << height << "p";

    output.frame.planes[0] = nullptr;  // Withdrawn after binding.
    EXPECT_CODE(host->RunMethod(kId), 0xFEBAFFBF);
  }
}

TEST_F(SuperResolution, RefusesAResultOfFloatsWithoutWriting) {
  Install("sr_180p", "sr_180p_floats");
  for (const char* model : {"sr_270p", "sr_360p"}) Install(model, model);
  ASSERT_CODE(host->CreateMethod(kId, BackendFlag::COREML), 0);
  Image input(320, 180, PIXEL_GRAY8), output(960, 540, PIXEL_GRAY8);
  input.bytes.assign(input.bytes.size(), 1);
  EXPECT_CODE(Run(input, output), 0xFF55FFBF);
  EXPECT_EQ(std::ranges::max(output.bytes), 0);
}

TEST_F(SuperResolution, RefusesWithoutWriting) {
  Install("sr_180p", "sr_180p_doubling");
  // Creation fails at the second network, but the first one is kept: the first row below gets as
  // far as judging its result.
  EXPECT_CODE(host->CreateMethod(kId, BackendFlag::COREML), 0xFFD9FFF6);  // For want of 270p.
  EXPECT_CODE(host->RunMethod(kId), 0xFF81FFBF);
  Image input(320, 180, PIXEL_GRAY8), output(960, 540, PIXEL_GRAY8);
  EXPECT_CODE(host.Bind(kId, {&input.frame, &output.frame, &output.frame}), 0xFF36FFBA);

  // Negative sizes and the wrapping pair both multiply to 960 * 540 = 518400 in 32 bits, as (2^30
  // + 129600) * 4 = 2^32 + 518400, so width and height must be compared one by one. The doubling
  // network yields 640 x 360, too little for the region. The last two rows tell a network that
  // failed from one that was not reached.
  const struct {
    const char* name;
    int32_t sizes[4];
    uint32_t code;
  } rows[] = {
      {"the result is smaller than the region", {320, 180, 960, 540}, 0xFF55FFBF},
      {"not three times the size", {320, 180, 1280, 720}, 0xFF6DFFBF},
      {"negative sizes", {320, 180, -960, -540}, 0xFF6DFFBF},
      {"a product that wraps", {320, 180, 0x40000000 + 129600, 4}, 0xFF6DFFBF},
      {"the network that failed", {480, 270, 1440, 810}, 0xFF6FFFF6},
      {"the network after it", {640, 360, 1920, 1080}, 0xFFFFFFF3},
  };
  for (const auto& [name, sizes, code] : rows) {
    input.frame.roiWidth = sizes[0];
    input.frame.roiHeight = sizes[1];
    output.frame.roiWidth = sizes[2];
    output.frame.roiHeight = sizes[3];
    EXPECT_CODE(Run(input, output), code) << name;
  }
  EXPECT_EQ(std::ranges::max(output.bytes), 0);
}

}  // namespace
}  // namespace ns_qim::test
