// QIMNetwork on a scripted runtime, for the answers that the real one never gives.
#include <gmock/gmock.h>

#include "coreml/qim_network.h"
#include "tests/coreml/installed_model.h"

namespace ns_qim::test {
namespace {

using testing::IsEmpty;

// Each field is an answer that a test can change after the network has been built, through the
// fixture's `script` pointer. Left alone, the model asks for one multi-array called input, accepts
// it and predicts an empty list, which the network takes as success.
struct ScriptedModel : CompiledModel {
  const ModelDescription& Description() const override { return description; }
  bool ProvideFeatures(std::span<const Feature> /*features*/) override { return acceptsFeatures; }
  std::optional<std::span<const Feature>> Predict() override {
    if (throws) throw PlatformException("scripted");
    return result;
  }

  ModelDescription description{{{"input", FeatureKind::MULTI_ARRAY, {1}}}, {}};
  std::vector<Feature> result;
  bool acceptsFeatures = true;
  bool throws = false;
};

struct VersionedSystem : Sandbox {
  bool IsVersionAtLeast(int major, int minor) override {
    // Pairs compare the major number first: with 12.6, a question about 13.0 is false although 6
    // exceeds 0.
    return version >= std::pair{major, minor};
  }
  std::pair<int, int> version{13, 0};
};

class RuntimeFaults : public testing::Test {
 protected:
  // A network that will load a new `script`.
  QIMNetwork Scripted() {
    // The loader hands `pending` over by move, so it can supply one model only, and `script` then
    // watches a model that the network was given. The pointer is good until that model is gone or
    // the next call replaces it.
    pending = std::make_unique<ScriptedModel>();
    script = pending.get();
    return QIMNetwork(model.info, [this](const auto& /*folder*/, const auto& given) {
      configuration = given;
      return LoadedModel{std::move(pending), false, {}};
    });
  }

  VersionedSystem system;
  // Declared after `system`, which its constructor takes, because members are built in the order
  // of declaration.
  InstalledModel model{system, "plain"};
  std::unique_ptr<ScriptedModel> pending;
  ScriptedModel* script = nullptr;
  std::optional<ModelConfiguration> configuration;
  float value = 0;
  TensorMap inputs{{"input", {TensorType::F32, &value, 1}}};
};

TEST_F(RuntimeFaults, AModelIsLoadedOnceAndRunsOnlyWhenReady) {
  QIMNetwork network = Scripted();
  EXPECT_CODE(network.Run(inputs), kStillLoading);
  EXPECT_CODE(network.Init(), kSuccess);
  EXPECT_CODE(network.Init(), kSuccess);  // A second load would find no model.
  EXPECT_CODE(network.Run(inputs), kSuccess);
  // Set by hand, since nothing here runs at the same time; a busy network refuses both calls, each
  // with its own code.
  network.state = NetworkState::BUSY;
  EXPECT_CODE(network.Init(), 0xFE78FF00);
  EXPECT_CODE(network.Run(inputs), 0xFE5CFF00);
}

TEST_F(RuntimeFaults, AFailedLoadIsFinalAndLeavesNoCopy) {
  // The first Init reports the cause. Run and a second Init then give the same two codes whatever
  // the cause was.
  const auto expectFailure = [&](QIMNetwork&& network, uint32_t code) {
    SCOPED_TRACE(Hex(code));
    EXPECT_CODE(network.Init(), code);
    EXPECT_CODE(network.Run(inputs), 0xFE56FF00);
    EXPECT_CODE(network.Init(), 0xFE72FF00);
    EXPECT_THAT(system.StagedCopies(), IsEmpty());
  };
  expectFailure(QIMNetwork(CoreMlModelInfo{}), 0xFFE5FFBF);
  expectFailure(QIMNetwork(model.info, [](auto&&...) { return LoadedModel{}; }), 0xFFB3FFBF);
  expectFailure(
      QIMNetwork(model.info, [](auto&&...) -> LoadedModel { throw PlatformException("scripted"); }),
      0xFFB9FFF6);
  // Deleted only now, because the rows above still name the folder.
  std::filesystem::remove_all(model.info.modelPath);
  expectFailure(QIMNetwork(model.info), 0xFFD3FEFD);
}

TEST_F(RuntimeFaults, ComputeUnitsSuitTheSystemsVersion) {
  constexpr int kDefaultUnits = -1;
  constexpr int kNoConfiguration = -2;
  // Units 3 need system 13: version 12.6 gets 2 instead. A request for 4 gives a configuration
  // with its units unset, and on 10.13 the loader is given no configuration at all.
  const struct {
    uint32_t asked;
    std::pair<int, int> version;
    int expected;
  } rows[] = {{0, {10, 14}, 0},
              {1, {13, 0}, 1},
              {3, {13, 0}, 3},
              {3, {12, 6}, 2},
              {4, {13, 0}, kDefaultUnits},
              {1, {10, 13}, kNoConfiguration}};
  for (const auto& row : rows) {
    model.info.computeUnits = row.asked;
    system.version = row.version;
    ASSERT_CODE(Scripted().Init(), kSuccess);
    // Each load overwrites `configuration`, also with an empty one, so nothing is left from the
    // row before.
    int given = configuration ? kDefaultUnits : kNoConfiguration;
    if (configuration && configuration->computeUnits) {
      given = static_cast<int>(*configuration->computeUnits);
    }
    EXPECT_EQ(given, row.expected) << &row - rows;
  }
}

TEST_F(RuntimeFaults, EachOddAnswerHasItsCodeAndLeavesTheNetworkReady) {
  PixelBuffer empty;
  PixelBuffer colour;
  ASSERT_TRUE(colour.Allocate(PixelBufferFormat::BGRA32, 1, 1));
  // The last row returns an output without a value: the run succeeds and the output is left out.
  const std::pair<uint32_t, std::function<void()>> rows[] = {
      {0xFF0FFFFF, [&] { script->description.inputs[0].kind = FeatureKind::OTHER; }},
      {0xFF09FF00, [&] { script->acceptsFeatures = false; }},
      {0xFEACFF00, [&] { script->throws = true; }},
      {0xFEE0FFFF,
       [&] {
         script->result.push_back({"output", &colour});
       }},
      {0xFED2FFBF,
       [&] {
         script->result.push_back({"output", &empty});
       }},
      {0xFEB4FFFF,
       [&] {
         script->result.push_back({"output", OtherValue{}});
       }},
      {0,
       [&] {
         script->result.push_back({"output", {}});
       }},
  };
  for (const auto& [code, arrange] : rows) {
    QIMNetwork network = Scripted();
    // Must follow Scripted, which replaces `script`; each row therefore changes a fresh model.
    arrange();
    ASSERT_CODE(network.Init(), kSuccess);
    EXPECT_CODE(network.Run(inputs), code);
    EXPECT_TRUE(network.IsReady() && network.outputs.empty()) << Hex(code);
  }
}

TEST_F(RuntimeFaults, AnOutputThatGrowsInAFailedRunKeepsItsOldMemory) {
  const std::vector<float> few(4, 1);
  const std::vector<float> many(1000, 2);
  QIMNetwork network = Scripted();
  ASSERT_CODE(network.Init(), kSuccess);
  script->result = {{"output", few}};
  ASSERT_CODE(network.Run(inputs), kSuccess);
  // A caller may still hold this address from the successful run, so the next run must not free
  // what it points to.
  const auto* held = static_cast<const float*>(network.outputs.at("output").data);

  // The first output is stored and grows from 4 to 1000 floats before the second one fails the
  // run.
  script->result = {{"output", many}, {"odd", OtherValue{}}};
  ASSERT_CODE(network.Run(inputs), 0xFEB4FFFF);
  EXPECT_EQ(std::vector(held, held + few.size()), few);

  const void* grown = network.outputs.at("output").data;
  script->result = {{"output", few}};
  ASSERT_CODE(network.Run(inputs), kSuccess);
  // The 4 floats fit in the memory that grew to 1000, so the address stays and only the count
  // shrinks.
  EXPECT_EQ(network.outputs.at("output").data, grown);
  EXPECT_EQ(network.outputs.at("output").count, few.size());
}

}  // namespace
}  // namespace ns_qim::test
