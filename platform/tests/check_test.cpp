// RY_ASSERT: where assertions are on (the asan and tsan presets), a false condition aborts with
// its text and place; elsewhere the condition is not evaluated at all.
#include <gtest/gtest.h>

#include "pal/check.h"

namespace {

TEST(Check, AFalseConditionAbortsWhereAssertionsAreOnAndIsNotEvaluatedElsewhere) {
  int evaluated = 0;
  const auto trueOnce = [&] {
    ++evaluated;
    return true;
  };
  RY_ASSERT(trueOnce());
  EXPECT_EQ(evaluated, RY_ASSERTIONS_ON);
#if RY_ASSERTIONS_ON
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int zero = evaluated - 1;
  EXPECT_DEATH(RY_ASSERT(zero == 1), "check_test.cpp:[0-9]+: assertion failed: zero == 1");
#endif
}

}  // namespace
