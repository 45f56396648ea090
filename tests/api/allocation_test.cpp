#include "tests/api/small_method.h"
#include "tests/support/codes.h"
#include "tests/support/counted_new.h"

namespace ns_qim::test {
namespace {

struct OutOfMemory : testing::TestWithParam<MethodFlags> {
  // Fails one allocation of a method's life after another, a life for each. Between them it skips
  // none at first, and one more for every `skipEvery` that it has come.
  void Sweep(MethodId id, int64_t skipEvery) {
    InstallSmallModels(sandbox, GetParam());
    qimInterface* library = nullptr;
    ASSERT_CODE(CreateQimInterface(&library), 0);
    const std::unique_ptr<qimInterface> owner(library);
    SmallMethod method(library, id, GetParam());
    ASSERT_CODE(Live(method), 0);  // The runtimes' one-time set-up is not ours to interrupt.

    int refusals = 0;
    bool struck = true;
    for (int64_t n = 0; struck; n += 1 + n / skipEvery) {
      FailAllocations(n, 1);
      const ErrorCode result = Live(method);
      struck = StopFailingAllocations();
      ASSERT_LE(result, 0) << "a wrong answer after allocation " << n;
      ASSERT_EQ(sandbox.StagedCopies().size(), 0u) << "allocation " << n;
      refusals += result != kSuccess;
    }
    EXPECT_GT(refusals, 20);
    EXPECT_CODE(Live(method), 0);
  }

  static ErrorCode Live(SmallMethod& method) {
    const ErrorCode created = method.Create();
    const ErrorCode first = method.RunWhenLoaded();
    const ErrorCode second = method.Run();
    const ErrorCode destroyed = method.Destroy();
    return created ? created : first ? first : second ? second : destroyed;
  }

  Sandbox sandbox;
};
INSTANTIATE_TEST_SUITE_P(, OutOfMemory, testing::ValuesIn(Backends()), BackendName);

TEST_P(OutOfMemory, IsACodeInCreateLoadAndRun) {
  Sweep(QIM_METHOD_BackgroundReplacement, 30);
  Sweep(QIM_METHOD_GestureClassification, 30);
}

TEST_P(OutOfMemory, DISABLED_IsACodeAtEveryAllocation) {
  Sweep(QIM_METHOD_BackgroundReplacement, INT64_MAX);
  Sweep(QIM_METHOD_GestureClassification, INT64_MAX);
}

TEST(CreateQimInterface, ReportsThatMemoryHasRunOut) {
  qimInterface* library = nullptr;
  FailAllocations(0, 1);
  const ErrorCode result = CreateQimInterface(&library);
  EXPECT_EQ(KindOf(result), ErrorKind::BAD_STATE);
  EXPECT_EQ(library, nullptr);
}

}  // namespace
}  // namespace ns_qim::test
