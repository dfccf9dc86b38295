#include "base/check.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

void failAtKnownLine() { ZARN_CHECK(1 + 1 == 3, "arithmetic broke"); }
const int kFailLine = __LINE__ - 1;

TEST(CheckDeathTest, FailureNamesFileLineAndReason) {
  EXPECT_DEATH(failAtKnownLine(), "^fatal: [^\n]*base/check_test\\.cpp:" +
                                      std::to_string(kFailLine) + ": arithmetic broke\n$");
  // A reason built at the call site, longer than the one-write buffer, arrives whole.
  const std::string longWhy = "plugin [x] " + std::string(2000, 'y') + " end";
  EXPECT_DEATH(ZARN_CHECK(false, longWhy), "plugin \\[x\\] y+ end\n$");
}

TEST(CheckTest, PassingCheckDoesNotEvaluateTheReason) {
  int built = 0;
  auto why = [&] {
    ++built;
    return std::string("never");
  };
  ZARN_CHECK(true, why());
  EXPECT_EQ(built, 0);
}

}  // namespace
}  // namespace base
