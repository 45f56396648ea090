// A complete host: cuts the person out of each picture and sets them before a new background.
//
//   replace_background OUTPUT_FOLDER PICTURE...
//
// The pictures are successive frames of one video. Picture N gives frame-N.png and mask-N.png.

#include <qimFramework.h>
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr ns_qim::MethodId kMethod = ns_qim::QIM_METHOD_BackgroundReplacement;
constexpr ns_qim::MethodFlags kFlags = ns_qim::BackendFlag::COREML | ns_qim::QualityFlag::STANDARD;
// The working size of the STANDARD tier. The library does not scale frames.
constexpr int kWidth = 256;
constexpr int kHeight = 144;

// ---- Pictures: a real host has its own code for this
// ---------------------------------------------

struct Picture {
  Picture(int width, int height, int channels)
      : width(width),
        height(height),
        channels(channels),
        bytes(static_cast<std::size_t>(width) * height * channels) {}

  int width;
  int height;
  int channels;
  std::vector<std::uint8_t> bytes;
};

Picture ReadRgb(const std::string& path) {
  int width = 0;
  int height = 0;
  const std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> bytes(
      stbi_load(path.c_str(), &width, &height, nullptr, 3), stbi_image_free);
  if (!bytes) throw std::runtime_error("cannot read " + path + ": " + stbi_failure_reason());
  Picture picture(width, height, 3);
  std::copy_n(bytes.get(), picture.bytes.size(), picture.bytes.begin());
  return picture;
}

void WritePng(const std::string& path, const Picture& picture) {
  if (!stbi_write_png(path.c_str(), picture.width, picture.height, picture.channels,
                      picture.bytes.data(), 0)) {
    throw std::runtime_error("cannot write " + path);
  }
}

Picture Scaled(const Picture& from, int width, int height) {
  Picture to(width, height, from.channels);
  if (!stbir_resize_uint8(from.bytes.data(), from.width, from.height, 0, to.bytes.data(), width,
                          height, 0, from.channels)) {
    throw std::runtime_error("cannot scale a picture");
  }
  return to;
}

void CopyRgbToArgb(const Picture& rgb, Picture& argb) {
  for (std::size_t i = 0; i < rgb.bytes.size() / 3; ++i) {
    argb.bytes[4 * i] = 255;
    std::copy_n(&rgb.bytes[3 * i], 3, &argb.bytes[4 * i + 1]);
  }
}

void ReplaceBackground(Picture& rgb, const Picture& mask) {
  constexpr int kBackground[3] = {38, 124, 150};
  // The mask is a confidence. Taken as opacity it would leave doubtful areas half visible.
  constexpr int kTransparent = 144;
  constexpr int kOpaque = 240;
  constexpr int kRange = kOpaque - kTransparent;
  for (std::size_t i = 0; i < rgb.bytes.size(); ++i) {
    const int opacity = std::clamp(mask.bytes[i / 3] - kTransparent, 0, kRange);
    rgb.bytes[i] = (rgb.bytes[i] * opacity + kBackground[i % 3] * (kRange - opacity)) / kRange;
  }
}

// ---- Using the library
// ---------------------------------------------------------------------------

// May be called on the library's load thread.
void Log(const char* line) { std::printf("qim: %s\n", line); }

void Check(ns_qim::ErrorCode code, const std::string& call) {
  if (code == ns_qim::kSuccess) return;
  char number[16];
  std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(code));
  throw std::runtime_error(call + " failed with " + number);
}

// A live host would show this frame as it is and try again with the next one.
ns_qim::ErrorCode RunWhenLoaded(qimInterface& qim) {
  for (;;) {
    const ns_qim::ErrorCode code = qim.RunMethod(kMethod);
    if (code != ns_qim::kStillLoading) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ProcessFrames(const std::string& folder, const std::vector<std::string>& paths) {
  // The library keeps pointers to these records and their pixels, so they outlive the method.
  Picture input(kWidth, kHeight, 4);
  ns_qim::VideoFrame frame{};
  frame.planes[0] = input.bytes.data();
  frame.width = frame.roiWidth = kWidth;
  frame.height = frame.roiHeight = kHeight;
  frame.strides[0] = 4 * kWidth;
  frame.pixelFormat = ns_qim::PIXEL_ARGB;
  Picture output(kWidth, kHeight, 1);
  ns_qim::TensorDesc mask{ns_qim::TensorType::U8, output.bytes.data(), kWidth * kHeight};

  QimSpecialFeature(ns_qim::QIM_FEATURE_SetLogCallback, reinterpret_cast<void*>(&Log), nullptr);
  qimInterface* created = nullptr;
  Check(CreateQimInterface(&created), "CreateQimInterface");
  const std::unique_ptr<qimInterface, decltype(&DestroyQimInterface)> qim(created,
                                                                          DestroyQimInterface);
  Check(qim->CreateMethod(kMethod, kFlags), "CreateMethod");
  const ns_qim::DataItem bindings[] = {{0, &frame}, {0, &mask}};
  Check(qim->SetMethodIO(kMethod, bindings, 2), "SetMethodIO");

  for (std::size_t i = 0; i < paths.size(); ++i) {
    Picture picture = ReadRgb(paths[i]);
    CopyRgbToArgb(Scaled(picture, kWidth, kHeight), input);
    Check(RunWhenLoaded(*qim), "RunMethod");

    const Picture fullMask = Scaled(output, picture.width, picture.height);
    ReplaceBackground(picture, fullMask);
    WritePng(folder + "/frame-" + std::to_string(i + 1) + ".png", picture);
    WritePng(folder + "/mask-" + std::to_string(i + 1) + ".png", fullMask);
  }
  Check(qim->DestroyMethod(kMethod), "DestroyMethod");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: replace_background OUTPUT_FOLDER PICTURE...\n", stderr);
    return 2;
  }
  try {
    ProcessFrames(argv[1], {argv + 2, argv + argc});
  } catch (const std::exception& error) {
    std::fflush(stdout);  // Keeps the error after the log when both go to one file.
    std::fprintf(stderr, "error: %s\n", error.what());
    return 1;
  }
  return 0;
}
