/*
 * Runs every vector and portable form against its reference on identically filled planes and
 * requires the same bytes and the same total. AllForms() supplies one parameterised test per form.
 * Each test skips if the processor lacks the form's feature, then goes through layouts and sizes,
 * with MatchesReference building two fresh plane sets for each case.
 */
#include "tests/kernels/forms.h"

#include <gtest/gtest.h>

#include <set>

#include "cpu/cpu_features.h"

namespace ns_qim::test {
namespace {

constexpr Layout kLayouts[] = {
    {.fill = Fill::kRandom},
    {.fill = Fill::kRandom, .padding = 3, .flushWithEnd = true},
    {.fill = Fill::kEdges, .padding = 5, .flushWithEnd = true, .bottomUp = true},
    {.fill = Fill::kDark, .padding = 33},
    {.fill = Fill::kSparse, .padding = 1, .bottomUp = true},
    {.fill = Fill::kWhite, .flushWithEnd = true},
};

// The smallest sizes of the contract that reach each wanted one.
std::set<int> Allowed(Sizes sizes, std::initializer_list<int> wanted) {
  // Each wanted size is rounded up to the form's grid. With first 16 and step 8, 0 gives 16 and 17
  // gives (1 + 7) / 8 = 1 step, so 24. Several wanted sizes can land on one allowed size, and the
  // set runs it once.
  std::set<int> allowed;
  for (int size : wanted) {
    const int steps = (std::max(size - sizes.first, 0) + sizes.step - 1) / sizes.step;
    allowed.insert(sizes.first + steps * sizes.step);
  }
  return allowed;
}

testing::AssertionResult MatchesReference(const Form& form, const Layout& layout, int w, int h) {
  // Both sets take the same seed, so they start out alike and any later difference comes from the
  // kernels.
  const uint32_t seed = 1 + w * 131 + h;
  GuardedPlanes actual(layout, seed), expected(layout, seed);
  const uint32_t total = form.kernel(actual, w, h)();
  const uint32_t expectedTotal = form.reference(expected, w, h)();
  const std::string difference = actual.DifferenceFrom(expected);
  if (difference.empty() && total == expectedTotal) return testing::AssertionSuccess();
  return testing::AssertionFailure() << w << " x " << h << ": " << difference << "; total " << total
                                     << ", expected " << expectedTotal;
}

class KernelForm : public testing::TestWithParam<size_t> {};

TEST_P(KernelForm, MatchesItsReferenceAndStaysInsideItsPlanes) {
  const Form& form = AllForms()[GetParam()];
  if (form.feature & ~CpuFeatures) GTEST_SKIP() << "this processor cannot run the form";

  const auto widths = Allowed(form.widths, {0,  1,  2,  4,  5,  8,  14, 15, 16, 17, 24,
                                            31, 32, 33, 40, 48, 62, 63, 64, 65, 96, 179});
  for (const Layout& layout : kLayouts) {
    for (int w : widths) {
      for (int h : Allowed(form.heights, {0, 2, 3, 7})) {
        ASSERT_TRUE(MatchesReference(form, layout, w, h)) << "layout " << &layout - kLayouts;
      }
    }
  }
  // Wider than two strips of MaxFilter3x3C. When white, row sums pass 2^16 and squares 2^32.
  const int w = *Allowed(form.widths, {3870}).begin(), h = *Allowed(form.heights, {18}).begin();
  // At 3870 x 18 white pixels the squares add up to 4,529,641,500, just past 2^32; 17 rows would
  // stay below it.
  for (Fill fill : {Fill::kRandom, Fill::kWhite}) {
    ASSERT_TRUE(MatchesReference(form, {.fill = fill, .flushWithEnd = true}, w, h));
  }
}

// The parameter is an index into AllForms(), and the form's name becomes the test's name, so names
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(, KernelForm, testing::Range<size_t>(0, AllForms().size()),
                         [](const auto& info) { return AllForms()[info.param].name; });

}  // namespace
}  // namespace ns_qim::test
