// What the log says about a binding that a method refuses, or that its model will not fill.
#include <gmock/gmock.h>

#include <algorithm>
#include <string>

#include "tests/support/codes.h"
#include "tests/support/held_load.h"
#include "tests/support/host.h"

namespace ns_qim::test {
namespace {

using testing::ElementsAre;
using testing::MatchesRegex;

constexpr MethodId kGestures = QIM_METHOD_GestureClassification;
// This is part of a regular expression that has to match a whole line, so the parentheses are
// escaped. Text appended to it is read as a pattern too.
constexpr char kLinePrefix[] = "Method=8\\(QIM_METHOD_GestureClassification\\)&";

// The lines about bindings and runs, without those of loading.
std::vector<std::string> MethodLines() {
  // The lines keep the order of the log, so a test that lists them with ElementsAre also fails on
  // a line too many.
  std::vector<std::string> lines;
  std::ranges::copy_if(Host::Log(), std::back_inserter(lines), [](const std::string& line) {
    return line.find("&SetMethodIO=") != line.npos || line.find("&RunMethod=") != line.npos;
  });
  return lines;
}

// The gesture method has a frame at position 0 and one output, the model's two values, at 1.
struct BindingLog : testing::Test {
  // The model has to be in place before CreateMethod asks for it. Its load is then held, and the
  // tests bind while it is pending.
  BindingLog() {
    sandbox.InstallCompiledModel("gesture_cls", "", Fixture("gesture_cls"));
    EXPECT_CODE(host->CreateMethod(kGestures, BackendFlag::COREML), 0);
  }
  // This body runs before any member is destroyed, so the load is let go while the host still
  // exists. A test may have released it already, so a second Release must do no harm.
  ~BindingLog() override { sandbox.Release(); }

  // Members are destroyed in reverse order: the host goes first, then the buffers whose addresses
  // it was given, and the sandbox last.
  HeldLoad sandbox;
  Image image{2, 2};
  Buffer<float> output{2};
  Host host;
};

TEST_F(BindingLog, SaysWhichPositionHoldsWhatItShouldNot) {
  Image blank(2, 2);
  blank.frame.planes[0] = nullptr;
  // Type and count are those of a good record, which leaves the null data as the only fault.
  TensorDesc noData{TensorType::F32, nullptr, 2};
  // Swapped items and a record without data share one code, and only the text of the line tells
  // them apart. When swapped, the frame's bytes are read as a record, so the type in the message
  // can be any number, and the pattern accepts any digits.
  const struct {
    const char* fault;
    std::vector<void*> items;
    uint32_t code;
    const char* line;  // After the method's name, as a regular expression.
  } rows[] = {
      {"too many items",
       {&image.frame, &output.desc, &output.desc},
       0xFFBBFFBA,
       "SetMethodIO=ERROR;0xFFBBFFBA \\(more items than the method has positions\\);"
       "the method takes at most 2 items, and was given 3"},
      {"swapped items",
       {&output.desc, &image.frame},
       0xFEDDFFBF,
       "SetMethodIO=ERROR;0xFEDDFFBF \\(the tensor's data is null\\);position 1 takes a tensor "
       "record: it holds a frame, or no tensor record: its type [0-9]+ is none"},
      {"a null pointer",
       {nullptr, &output.desc},
       0xFEFBFFBF,
       "SetMethodIO=ERROR;0xFEFBFFBF \\(the frame item or its pointer is null\\);position 0 takes "
       "a frame: its pointer is null"},
      {"a frame without pixels",
       {&blank.frame, &output.desc},
       0xFEF3FFBF,
       "SetMethodIO=ERROR;0xFEF3FFBF \\(the frame's planes\\[0\\] is null\\);position 0 takes a "
       "frame: its planes\\[0\\] is null"},
      {"a record without data",
       {&image.frame, &noData},
       0xFEDDFFBF,
       "SetMethodIO=ERROR;0xFEDDFFBF \\(the tensor's data is null\\);position 1 takes a tensor "
       "record: its data is null"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fault);
    // Without this, the lines of the previous row would be counted with those of this one.
    Host::ClearLog();
    EXPECT_CODE(host.Bind(kGestures, row.items), row.code);
    EXPECT_THAT(MethodLines(), ElementsAre(MatchesRegex(kLinePrefix + std::string(row.line))));
  }

  Host::ClearLog();
  // The count of 2 is acceptable, so the call gets as far as the array itself. The code is that of
  // a null frame pointer, and the line names the array instead.
  EXPECT_CODE(host->SetMethodIO(kGestures, nullptr, 2), 0xFEFBFFBF);
  EXPECT_THAT(MethodLines(), ElementsAre(testing::EndsWith("position 0 takes a frame: the array "
                                                           "is null")));
}

TEST_F(BindingLog, WarnsOfAnOutputOfAnotherCountWhileTheModelLoads) {
  Buffer<float> tooLong(3);
  // A wrong count is no reason to refuse the binding: the call succeeds and leaves a warning. The
  // mismatch becomes an error only once the model is loaded and a run has to fill the record.
  EXPECT_CODE(host.Bind(kGestures, {&image.frame, &tooLong.desc}), 0);
  EXPECT_THAT(MethodLines(),
              ElementsAre(MatchesRegex(std::string(kLinePrefix) +
                                       "SetMethodIO=WARNING;position 1: output 'output' has 2 "
                                       "values, and the record holds 3")));
  EXPECT_CODE(host->RunMethod(kGestures), 0);  // Zeros while the model loads.

  Host::ClearLog();
  sandbox.Release();
  // Runs answer 0 for as long as the model loads, so repeating them waits for the load to end. The
  // loop finishes only because the mismatch is then reported.
  ErrorCode result = kSuccess;
  while (result == kSuccess) result = host->RunMethod(kGestures);
  EXPECT_CODE(result, 0xFFB8FFBD);
  // The same failure again returns its code but adds no line, as the single element expected below
  // shows.
  EXPECT_CODE(host->RunMethod(kGestures), 0xFFB8FFBD);
  EXPECT_THAT(MethodLines(),
              ElementsAre(MatchesRegex(std::string(kLinePrefix) +
                                       "RunMethod=ERROR;0xFFB8FFBD \\(the element counts differ\\);"
                                       "output 'output' has 2 values of type 2, and the record at "
                                       "position 1 holds 3 of type 2")));

  // A fitting record repairs the method without creating it anew. The log was not cleared since
  // the error, so a size of 1 means that neither this binding nor the run wrote anything.
  EXPECT_CODE(host.Bind(kGestures, {&image.frame, &output.desc}), 0);
  EXPECT_CODE(host->RunMethod(kGestures), 0);
  EXPECT_EQ(MethodLines().size(), 1u);
}

}  // namespace
}  // namespace ns_qim::test
