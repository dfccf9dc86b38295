// `status`, `inspect` and `list` as a new user runs them on a remote URL resource.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/program_testing.h"

namespace {

using ::testing::HasSubstr;

// Creates one resource for a remote URL and checks that status, inspect and three forms of list
// all report it. The crid returned at creation ties the steps together: it is the argument of the
// first two commands and the text looked for in every output.
class StatusTest : public e2e::ProgramTest<StatusTest> {
 public:
  static constexpr const char* kName = "zarn-e2e-status";
};

TEST_F(StatusTest, StatusInspectAndListOfAURLResource) {
  const std::string crid = managedResource(R"({"target_url":"https://status.example.test/","name":"Status page"})");
  // Stops here on an empty crid, because every string contains the empty string and the crid
  // checks below would then pass without proving anything.
  ASSERT_FALSE(crid.empty());

  testsupport::RunResult r = zarn({"status", crid});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(crid));
  EXPECT_THAT(r.out, HasSubstr("https://status.example.test/"));
  EXPECT_THAT(r.out, HasSubstr("active"));

  r = zarn({"inspect", crid});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(crid));
  EXPECT_THAT(r.out, HasSubstr("url"));

  r = zarn({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The crid and the target are matched as one string, so they must stand in the same row, two
  // spaces apart.
  EXPECT_THAT(r.out, HasSubstr(crid + "  https://status.example.test/"));
  r = zarn({"list", "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(crid + "\n"));
  r = zarn({"list", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"" + crid + "\""));
  EXPECT_THAT(r.out, HasSubstr(R"("has_more": false)"));
}

}  // namespace
