// QIMNetwork on the real runtime.
#include "coreml/qim_network.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cmath>
#include <latch>
#include <thread>

#include "tests/coreml/installed_model.h"

namespace ns_qim::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// The size of the images in models.py.
constexpr int kWidth = 19;
constexpr int kHeight = 2;
constexpr int kPixels = kWidth * kHeight;

// The record points into the vector, which must outlive it and not grow meanwhile.
TensorDesc RecordOf(std::vector<float>& values) {
  return {TensorType::F32, values.data(), static_cast<uint32_t>(values.size())};
}

// Copies the values out, so they can be compared after a later run has reused the memory.
std::vector<float> FloatsOf(const TensorDesc& record) {
  EXPECT_EQ(record.type, TensorType::F32);
  const auto* first = static_cast<const float*>(record.data);
  return {first, first + record.count};
}

// Three planes of different bytes, with padded rows of different lengths.
struct Picture {
  // Rows are padded by 1, 2 and 3 bytes in the three planes, so using one plane's stride for
  // another reads wrong pixels. The last row has no padding: plane 0 of a four-byte format has a
  // stride of 77 and holds 77 + 76 = 153 bytes, so reading two full strides would run past its
  // end.
  explicit Picture(PixelFormat format) {
    const int pixelBytes = format == PIXEL_GRAY8 || format == PIXEL_PLANAR3 ? 1 : 4;
    for (int plane = 0; plane < 3; ++plane) {
      frame.strides[plane] = kWidth * pixelBytes + 1 + plane;
      planes[plane].resize(frame.strides[plane] * (kHeight - 1) + kWidth * pixelBytes);
      uint8_t next = plane * 90;
      // Wraps at 256. As 7 is odd, no value returns within 256 bytes, and a shifted read shows.
      for (uint8_t& byte : planes[plane]) byte = next += 7;
      frame.planes[plane] = planes[plane].data();
    }
    frame.roiX = 8;  // Both are to be ignored.
    frame.roiY = 1;
    frame.roiWidth = kWidth;
    frame.roiHeight = kHeight;
    frame.pixelFormat = format;
  }

  // The record points to this object's frame, and the frame to its planes, so the Picture must
  // outlive the run and not be copied.
  TensorMap Inputs() { return {{"input", {TensorType::IMAGE, &frame, 1}}}; }

  Bytes planes[3];
  VideoFrame frame{};
};

class QimNetwork : public testing::Test {
 protected:
  // The record and its blobs die when this returns, so the network must not need the caller's
  // blobs after Init. The staged copy must be gone by then too.
  std::unique_ptr<QIMNetwork> Load(const std::string& fixture, bool pixelBufferOutputs = false) {
    InstalledModel model(sandbox, fixture);
    model.info.pixelBufferOutputs = pixelBufferOutputs;
    auto network = std::make_unique<QIMNetwork>(model.info);
    EXPECT_CODE(network->Init(), kSuccess) << fixture;
    EXPECT_THAT(sandbox.StagedCopies(), IsEmpty());
    return network;
  }

  Sandbox sandbox;
};

TEST_F(QimNetwork, FramesReachTheGraphAsRedGreenAndBluePlanes) {
  // Where one colour lies: its plane, its first byte there, and the distance from one pixel to the
  // next. Red in BGRA is {0, 2, 4}.
  struct Channel {
    int plane, firstByte, pixelBytes;
  };
  const std::pair<PixelFormat, std::vector<Channel>> rows[] = {
      {PIXEL_BGRA, {{0, 2, 4}, {0, 1, 4}, {0, 0, 4}}},
      {PIXEL_ARGB, {{0, 1, 4}, {0, 2, 4}, {0, 3, 4}}},
      {PIXEL_ARGB_ALT, {{0, 1, 4}, {0, 2, 4}, {0, 3, 4}}},
      {PIXEL_PLANAR3, {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}}},
      {PIXEL_GRAY8, {{0, 0, 1}}},
  };
  for (const auto& [format, channels] : rows) {
    SCOPED_TRACE(format);
    Picture picture(format);
    std::vector<float> expected;
    for (const auto& [plane, firstByte, pixelBytes] : channels) {
      for (int i = 0; i < kPixels; ++i) {
        // Pixel 20 is row 1, column 1. For red in BGRA that is byte 77 + 4 + 2 = 83.
        const int64_t row = i / kWidth * picture.frame.strides[plane];
        expected.push_back(picture.planes[plane][row + i % kWidth * pixelBytes + firstByte]);
      }
    }
    const auto network = Load(channels.size() == 3 ? "colour" : "gray");
    ASSERT_CODE(network->Run(picture.Inputs()), kSuccess);
    EXPECT_EQ(FloatsOf(network->outputs.at("output")), expected);
  }
}

TEST_F(QimNetwork, ABadFrameIsRefusedAndTheLastResultStays) {
  const struct {
    const char* name;
    PixelFormat format;
    void (*spoil)(VideoFrame&);
    uint32_t code;
  } rows[] = {
      {"no pixels", PIXEL_BGRA, [](VideoFrame& f) { f.planes[0] = nullptr; }, 0xFF7AFFBF},
      {"no third plane", PIXEL_PLANAR3, [](VideoFrame& f) { f.planes[2] = nullptr; }, 0xFEBAFFBF},
      {"short stride", PIXEL_ARGB, [](VideoFrame& f) { f.strides[0] = 4 * kWidth - 1; },
       0xFEBCFFBA},
      {"negative stride", PIXEL_BGRA, [](VideoFrame& f) { f.strides[0] *= -1; }, 0xFEBCFFBA},
      {"short plane", PIXEL_PLANAR3, [](VideoFrame& f) { f.strides[1] = kWidth - 1; }, 0xFEBCFFBA},
      {"no width", PIXEL_BGRA, [](VideoFrame& f) { f.roiWidth = 0; }, 0xFF7AFFBF},
      {"negative height", PIXEL_PLANAR3, [](VideoFrame& f) { f.roiHeight = -1; }, 0xFEC2FFBA},
      {"vast", PIXEL_PLANAR3, [](VideoFrame& f) { f.roiHeight = INT32_MAX; }, 0xFF7AFFBF},
      {"interleaved", PIXEL_ARGB_HWC, [](VideoFrame&) {}, 0xFF52FFBA},
      {"narrower", PIXEL_BGRA, [](VideoFrame& f) { --f.roiWidth; }, 0xFF05FF00},
      {"lower", PIXEL_PLANAR3, [](VideoFrame& f) { --f.roiHeight; }, 0xFF05FF00},
      {"gray for colour", PIXEL_GRAY8, [](VideoFrame&) {}, 0xFF05FF00},
  };
  const auto network = Load("colour");
  Picture good(PIXEL_BGRA);
  ASSERT_CODE(network->Run(good.Inputs()), kSuccess);
  // A copy of the record, not of the values. It points to the network's result, so a refused run
  // that wrote there would be seen.
  const TensorDesc held = network->outputs.at("output");
  const std::vector<float> before = FloatsOf(held);

  // Most rows spoil the frame itself. The last three are sound frames that do not fit the model,
  // which wants three channels of 19 by 2, and they share one code.
  for (const auto& row : rows) {
    Picture picture(row.format);
    row.spoil(picture.frame);
    EXPECT_CODE(network->Run(picture.Inputs()), row.code) << row.name;
    EXPECT_EQ(FloatsOf(held), before) << row.name;
  }
  // None of the refusals may leave the network unable to run.
  EXPECT_CODE(network->Run(good.Inputs()), kSuccess);
}

TEST_F(QimNetwork, AnOutputInAnInputsMemoryStaysAfterARunThatFailsLater) {
  const auto network = Load("reshaping");
  std::vector<float> first{1, 2, 3, 4};
  std::vector<float> second{5, 6, 7, 8};
  Picture good(PIXEL_GRAY8);
  Picture narrower(PIXEL_GRAY8);
  // 18 pixels wide where the model takes 19, so this input is refused.
  --narrower.frame.roiWidth;
  const auto inputs = [](std::vector<float>& state, Picture& picture) {
    return TensorMap{{"state", RecordOf(state)}, {"input", {TensorType::IMAGE, &picture.frame, 1}}};
  };
  ASSERT_CODE(network->Run(inputs(first, good)), kSuccess);
  const TensorDesc held = network->outputs.at("same");
  // The new state is valid and only the picture is not. Had the state been written before the
  // picture was refused, held would read 5 to 8 instead of 1 to 4.
  ASSERT_CODE(network->Run(inputs(second, narrower)), 0xFF05FF00);
  EXPECT_EQ(FloatsOf(held), first);
  ASSERT_CODE(network->Run(inputs(second, good)), kSuccess);
  EXPECT_EQ(FloatsOf(network->outputs.at("same")), second);
}

TEST_F(QimNetwork, ARecordMustSuitItsInput) {
  // Five floats, one more than "plain" takes, so that the row with a count of 5 stays within the
  // array.
  float data[5] = {};
  const struct {
    const char* fixture;
    const char* input;
    TensorDesc record;
    uint32_t code;
  } rows[] = {
      {"plain", "other", {TensorType::F32, data, 4}, 0xFF87FFBA},
      {"plain", "input", {TensorType::F32, data, 3}, 0xFF18FF00},
      {"plain", "input", {TensorType::F32, nullptr, 4}, 0xFF18FF00},
      {"plain", "input", {TensorType::F16, data, 4}, 0xFF18FF00},
      {"plain", "input", {TensorType::PIXEL_BUFFER, data, 8}, 0xFF18FF00},
      {"plain", "input", {TensorType::UNSET, data, 4}, 0},
      {"plain", "input", {TensorType::F32, data, 5}, 0},
      {"gray", "input", {TensorType::F32, data, 4}, 0xFF38FFBF},
      {"gray", "input", {TensorType::IMAGE, nullptr, 1}, 0xFF7AFFBF},
      {"gray", "input", {TensorType::PIXEL_BUFFER, nullptr, 8}, 0xFF7AFFBF},
  };
  for (const auto& row : rows) {
    // The network is new for each row, so no row depends on what an earlier one left. The
    // difference of pointers is the row's index.
    EXPECT_CODE(Load(row.fixture)->Run({{row.input, row.record}}), row.code) << &row - rows;
  }
}

TEST_F(QimNetwork, AnOutputCanBeTheNextRunsInput) {
  const auto network = Load("accumulator");
  std::vector<float> step{1, -2};
  std::vector<float> start{0, 30, 0};
  ASSERT_CODE(network->Run({{"state", RecordOf(start)}, {"step", RecordOf(step)}}), kSuccess);
  const TensorDesc total = network->outputs.at("total");
  // One run adds 1, -20 and -0.5 to the state, so 0, 30, 0 becomes 1, 10, -0.5.
  EXPECT_THAT(FloatsOf(total), ElementsAre(1, 10, -0.5));

  // Here the state is read from the memory that receives the new total. The old record shows the
  // new values, so the output's memory stays the same from run to run.
  ASSERT_CODE(network->Run({{"state", total}, {"step", RecordOf(step)}}), kSuccess);
  EXPECT_THAT(FloatsOf(total), ElementsAre(2, -10, -1));
  // The total with its negative values raised to 0.
  EXPECT_THAT(FloatsOf(network->outputs.at("positive")), ElementsAre(2, 0, 0));
}

TEST_F(QimNetwork, ImageOutputsAreRoundedClampedAndPacked) {
  const struct {
    float value;
    uint8_t byte;
    // The bits of the value as a 16-bit float. Bytes round halves to even, so 2.5 gives 2 and 3.5
    // gives 4, then clamp to 0 to 255, with NAN as 0. Half floats are not clamped: 256 stays 256,
    // and 1e30 becomes infinity.
    uint16_t half;
  } samples[] = {{0.25F, 0, 0x3400},      {0.75F, 1, 0x3A00},  {2.5F, 2, 0x4100},
                 {3.5F, 4, 0x4300},       {255, 255, 0x5BF8},  {256, 255, 0x5C00},
                 {-1, 0, 0xBC00},         {-1e30F, 0, 0xFC00}, {1e30F, 255, 0x7C00},
                 {INFINITY, 255, 0x7C00}, {NAN, 0, 0x7E00}};
  std::vector<float> values;
  Bytes bytes;
  std::vector<uint16_t> halves;
  for (int i = 0; i < kPixels; ++i) {
    // The 11 samples repeat over 38 pixels, so each falls on several columns.
    const auto& sample = samples[i % std::size(samples)];
    values.push_back(sample.value);
    bytes.push_back(sample.byte);
    halves.push_back(sample.half);
  }

  const auto network = Load("images");
  ASSERT_CODE(network->Run({{"input", RecordOf(values)}}), kSuccess);
  for (const auto& [name, expected] : {std::pair{"bytes", bytes}, {"halves", BytesOf(halves)}}) {
    const TensorDesc& record = network->outputs.at(name);
    const auto* first = static_cast<const uint8_t*>(record.data);
    EXPECT_EQ(record.type, TensorType::U8) << name;
    // The count is in bytes without row padding: 38 for "bytes" and 76 for "halves", although both
    // are typed U8.
    EXPECT_EQ(Bytes(first, first + record.count), expected) << name;
  }
}

TEST_F(QimNetwork, APixelBufferOutputFeedsAnotherNetworkEvenAfterAFailedRun) {
  std::vector<float> values;
  std::vector<float> rounded;
  for (int i = 0; i < kPixels; ++i) {
    rounded.push_back(static_cast<float>(i * 5));
    // The quarter tells the outputs apart: bytes round it away, while half floats hold it exactly
    // up to the largest value, 185.25.
    values.push_back(rounded.back() + 0.25F);
  }
  const auto producer = Load("images", true);
  ASSERT_CODE(producer->Run({{"input", RecordOf(values)}}), kSuccess);
  const TensorMap held = producer->outputs;
  // The missing input makes this run fail. The records taken before it must still lead to the
  // earlier pixels.
  ASSERT_CODE(producer->Run({}), 0xFF87FFBA);

  const auto consumer = Load("gray");
  for (const auto& [name, expected] : {std::pair{"bytes", rounded}, {"halves", values}}) {
    EXPECT_EQ(held.at(name).type, TensorType::PIXEL_BUFFER) << name;
    // The count of a pixel buffer's record does not grow with the picture: it is 8 for 38 pixels.
    EXPECT_EQ(held.at(name).count, 8U) << name;
    ASSERT_CODE(consumer->Run({{"input", held.at(name)}}), kSuccess) << name;
    EXPECT_EQ(FloatsOf(consumer->outputs.at("output")), expected) << name;
  }
}

TEST_F(QimNetwork, AFlawedModelIsASilentLoadError) {
  // Captured because a flawed model must give a code and print nothing.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::map<std::string, ErrorCode> results;
  for (const char* fixture :
       {"unknown_output", "unknown_input", "unknown_kind", "unknown_operator", "unsupported_type",
        "short_weights", "negative_extent", "overflowing_extents", "short_constant",
        "unknown_operand", "circular_operand", "no_operand", "no_scales", "no_groups",
        "result_too_short"}) {
    // The temporary model lives to the end of this statement, so its blobs are there throughout
    // Init.
    results[fixture] = QIMNetwork(InstalledModel(sandbox, fixture).info).Init();
  }
  InstalledModel cut(sandbox, "plain");
  cut.info.netBlob.count /= 2;
  results["half a graph"] = QIMNetwork(cut.info).Init();
  cut.info.netBlob = {};
  results["no graph"] = QIMNetwork(cut.info).Init();
  // Capturing ends before the codes are compared, so that a failed comparison can still print its
  // message.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  for (const auto& [name, result] : results) EXPECT_CODE(result, 0xFFC0FF00) << name;
  EXPECT_THAT(sandbox.StagedCopies(), IsEmpty());
}

// The real model, whose first prediction waits until the test lets it go on.
struct HeldPrediction : CompiledModel {
  explicit HeldPrediction(std::unique_ptr<CompiledModel> real) : real(std::move(real)) {}

  const ModelDescription& Description() const override { return real->Description(); }
  bool ProvideFeatures(std::span<const Feature> features) override {
    return real->ProvideFeatures(features);
  }
  std::optional<std::span<const Feature>> Predict() override {
    // The counter is atomic and tells the first call from later ones, so only that one waits and
    // the run at the end of the test passes straight through.
    if (predictions++ == 0) {
      Signal(started);
      // Returns at once if the flag is already true, so a release that comes early is not lost.
      released.wait(false);
    }
    return real->Predict();
  }

  std::unique_ptr<CompiledModel> real;
  static void Signal(std::atomic<bool>& flag) {
    // The flag must be set before the notice, since a woken waiter looks at it again and sleeps on
    // if it is still false.
    flag = true;
    flag.notify_all();
  }

  std::atomic<int> predictions{0};
  std::atomic<bool> started{false};
  std::atomic<bool> released{false};
};

TEST_F(QimNetwork, ARunThatOverlapsAnotherIsAnsweredBusy) {
  const InstalledModel model(sandbox, "plain");
  // Points into the model that the network owns. It is set during Init and good only while the
  // network keeps that model.
  HeldPrediction* held = nullptr;
  QIMNetwork network(model.info, [&](const std::string& folder, const auto& configuration) {
    LoadedModel loaded = LoadCompiledModel(folder, configuration);
    auto wrapped = std::make_unique<HeldPrediction>(std::move(loaded.model));
    held = wrapped.get();
    loaded.model = std::move(wrapped);
    return loaded;
  });
  ASSERT_CODE(network.Init(), kSuccess);

  std::vector<float> first{1, 2, 3, 4};
  std::vector<float> second{5, 6, 7, 8};
  ErrorCode firstResult = kStillLoading;
  {
    const std::jthread running([&] {
      firstResult = network.Run({{"input", RecordOf(first)}});
      // If the run fails before it reaches the model, this still wakes the test, which would
      // otherwise wait forever.
      HeldPrediction::Signal(held->started);  // Should it never have been held.
    });
    // From here the first run is known to be inside Predict, so the calls below overlap it without
    // relying on timing.
    held->started.wait(false);
    // These must not be ASSERT_CODE: leaving the test before the release would make the thread's
    // destructor wait for a run that never ends.
    EXPECT_CODE(network.Run({{"input", RecordOf(second)}}), 0xFE5CFF00);
    EXPECT_CODE(network.Init(), 0xFE78FF00);
    HeldPrediction::Signal(held->released);
  }
  // Read only after the block has joined the thread that writes it.
  EXPECT_CODE(firstResult, kSuccess);
  // The refused run never reached the model, nor did its input replace the first one's.
  EXPECT_EQ(held->predictions, 1);
  EXPECT_EQ(FloatsOf(network.outputs.at("output")), first);
  EXPECT_CODE(network.Run({{"input", RecordOf(second)}}), kSuccess);
}

TEST(QimNetworkLoads, ManyInTheSameMicrosecondEachGetTheirOwnCopy) {
  struct StoppedClock : Sandbox {
    // With the clock stopped all loads ask for the same stamp, so they must settle among
    // themselves who gets which folder.
    int64_t MicrosecondsSince1970() override { return 1'700'000'000'000'000; }
  } sandbox;
  const InstalledModel model(sandbox, "plain");
  constexpr int kLoads = 16;
  // Holds every load at the point where its copy is staged but not yet read, until all 16 have
  // come that far. So 16 copies exist at once.
  std::latch allStaged(kLoads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kLoads; ++i) {
      threads.emplace_back([&, i] {
        bool staged = false;
        QIMNetwork network(model.info, [&](const std::string& folder, const auto& configuration) {
          staged = true;
          allStaged.arrive_and_wait();
          return LoadCompiledModel(folder, configuration);
        });
        const ErrorCode loaded = network.Init();
        // A load that fails before staging never reaches the latch, and without its share the
        // others would wait forever.
        if (!staged) allStaged.count_down();
        // On failure this leaves only the thread's lambda, and the other loads go on.
        ASSERT_CODE(loaded, kSuccess);
        // Each thread uses its own number, so a result from another load's network would be
        // noticed.
        std::vector<float> values(4, static_cast<float>(i));
        ASSERT_CODE(network.Run({{"input", RecordOf(values)}}), kSuccess);
        EXPECT_EQ(FloatsOf(network.outputs.at("output")), values);
      });
    }
  }
  // The block above has joined the threads, so each network is gone by now.
  EXPECT_THAT(sandbox.StagedCopies(), IsEmpty());
}

}  // namespace
}  // namespace ns_qim::test
