/*
 * Pins ParseGroupMode to an exact match: both accepted spellings come back unchanged, and near
 * misses yield the complete error text with the rejected input in quotes.
 */
#include "apps/cli/connector/daemon/daemon.h"

#include <gtest/gtest.h>

namespace cli::local::daemon {
namespace {

TEST(GroupModeTest, ParseGroupMode) {
  for (std::string_view ok : {"single", "per-share"}) {
    base::Result<GroupMode> m = ParseGroupMode(ok);
    ASSERT_TRUE(m.has_value()) << ok;
    EXPECT_EQ(*m, ok);
  }
  struct Case {
    std::string_view in, want;
  } bad[] = {
      {"sometimes", R"(invalid share group mode "sometimes": must be single or per-share)"},
      {"Single", R"(invalid share group mode "Single": must be single or per-share)"},
      {" single", R"(invalid share group mode " single": must be single or per-share)"},
      {"", R"(invalid share group mode "": must be single or per-share)"},
  };
  // Wrong case, a leading space and empty text are each refused, so input is not folded, trimmed
  // or defaulted.
  for (const Case& c : bad) {
    base::Result<GroupMode> m = ParseGroupMode(c.in);
    ASSERT_FALSE(m.has_value()) << c.in;
    EXPECT_EQ(m.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace cli::local::daemon
