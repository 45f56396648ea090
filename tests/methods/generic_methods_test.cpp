/*
 * Takes methods whose results come back as pointers in the host's records through one sequence,
 * driven by a table of models. While the load is held, the test tries bindings that must be
 * refused, then a good one, and sees a run answer that the model is still loading. After the
 * release it repeats the run until it succeeds. The inputs are chosen so that their weighted sum
 * is known, and each output is compared with the numbers that follow from that sum.
 */
#include <gmock/gmock.h>

#include <algorithm>
#include <deque>
#include <string>

#include "tests/methods/numbered_outputs.h"
#include "tests/support/codes.h"
#include "tests/support/held_load.h"
#include "tests/support/host.h"

namespace ns_qim::test {
namespace {

TEST(GenericMethods, PointTheHostsRecordsAtTheNetworksOutputs) {
  const struct {
    MethodId id;
    const char *model, *version;
    int arrays;  // None means one image.
    int outputs;
  } rows[] = {
      {QIM_METHOD_FaceRecognitionFeature, "fr_feature", "120.20251010", 1, 3},
      {QIM_METHOD_3DGSAvatar_SmirkShoulderEncoder, "tarnosh", "142.20251120", 0, 1},
      {QIM_METHOD_3DGSAvatar_SmirkShapePoseEncoder, "tarnosp", "141.20251120", 0, 3},
      {QIM_METHOD_3DGSAvatar_SmirkExpressionEncoder, "tarnoex", "140.20251120", 0, 4},
      {QIM_METHOD_3DGSAvatar_FLAMELBS, "tarnofm", "139.20251120", 6, 4},
      {QIM_METHOD_3DGSAvatar_SR, "tarnosr", "138.20251120", 1, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.model);
    HeldLoad sandbox;
    sandbox.InstallCompiledModel(row.model, row.version, Fixture(row.model));

    // Positions are counted through the inputs first and then the outputs, so the order of these
    // insertions matters.
    std::vector<void*> pointers;
    float sum = 0;
    Image image(2, 2);
    TensorDesc imageRecord{TensorType::F32, &image.frame, 0};  // Only its data counts.
    if (row.arrays == 0) {
      sum = image.Pixel(0, 0)[2] = 77;
      pointers.push_back(&imageRecord);
    }
    // The addresses of the records inside are handed out while the container grows. A deque leaves
    // its elements in place when one is appended, where a vector could move them.
    std::deque<Buffer<float>> arrays;
    for (int n = 1; n <= row.arrays; ++n) {
      pointers.push_back(&arrays.emplace_back(4, n).desc);
      // Array n holds the value n and is weighted by n: six arrays give 1 + 4 + 9 + 16 + 25 + 36 =
      // 91, and exchanging the first two would give 90.
      sum += n * n;  // Any other order of the inputs gives less.
    }
    // Sized at once, so the addresses taken next stay valid. The records start without data.
    std::vector<TensorDesc> outputs(row.outputs);
    for (TensorDesc& output : outputs) pointers.push_back(&output);

    // Declared after the records and buffers, so it is destroyed before them.
    Host host;
    EXPECT_CODE(host->CreateMethod(row.id, BackendFlag::COREML), 0);
    // The load thread logs too, at any moment.
    const auto lastLine = [] {
      const auto lines = Host::Log();
      // Searches from the end and passes over whatever the load thread wrote in between. With no
      // such line the result is empty, and the comparison fails.
      const auto line = std::ranges::find_if(lines.rbegin(), lines.rend(), [](const auto& text) {
        return text.find("&SetMethodIO=") != text.npos;
      });
      return line == lines.rend() ? std::string() : *line;
    };
    const std::string refusal = "&SetMethodIO=ERROR;0xFECFFFBF (the item or its pointer is null);";
    EXPECT_CODE(host.Bind(row.id, {}), 0xFEB7FFBD);
    EXPECT_THAT(lastLine(), testing::EndsWith(
                                "&SetMethodIO=ERROR;0xFEB7FFBD (the method takes exactly one item "
                                "for each position);the method takes exactly " +
                                std::to_string(pointers.size()) + " items, and was given 0"));
    // The count is right this time, so the check of the count passes and the null array is what
    // gets reported.
    EXPECT_CODE(host->SetMethodIO(row.id, nullptr, pointers.size()), 0xFECFFFBF);
    EXPECT_THAT(lastLine(),
                testing::EndsWith(refusal + "position 0 takes a tensor record: the array is null"));
    // Spoils a copy, as the intact list is bound further down. The last position is an output,
    // which shows that outputs are checked like inputs.
    std::vector<void*> lastIsNull = pointers;
    lastIsNull.back() = nullptr;
    EXPECT_CODE(host.Bind(row.id, lastIsNull), 0xFECFFFBF);
    EXPECT_THAT(lastLine(),
                testing::EndsWith(refusal + "position " + std::to_string(pointers.size() - 1) +
                                  " takes a tensor record: its pointer is null"));
    // The refused bindings have left nothing behind that a run could use.
    EXPECT_EQ(KindOf(host->RunMethod(row.id)), ErrorKind::NULL_OR_EMPTY);
    EXPECT_CODE(host.Bind(row.id, pointers), 0);
    ErrorCode result = host->RunMethod(row.id);
    // The loop below depends on this being the value of kStillLoading; with another value it would
    // end at once and the assertion after it would fail.
    EXPECT_CODE(result, -13);
    // A run that comes too early must leave the host's record alone.
    EXPECT_EQ(outputs[0].data, nullptr);

    sandbox.Release();
    while (result == kStillLoading) result = host->RunMethod(row.id);
    // Stops the test here on failure, before the data pointers are followed.
    ASSERT_CODE(result, 0);
    for (int k = 1; k <= row.outputs; ++k) {
      // The test never gave this record any memory, so the pointer was set by the run.
      const auto* values = static_cast<const float*>(outputs[k - 1].data);
      EXPECT_EQ(outputs[k - 1].type, TensorType::F32);
      EXPECT_EQ(std::vector(values, values + outputs[k - 1].count), NumberedOutput(k, sum));
    }
  }
}

}  // namespace
}  // namespace ns_qim::test
