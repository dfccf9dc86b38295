// Access requests and device grants as a publisher runs them: requests turned on for a private
// resource, a person let in by the code they give and then taken off again, a request refused,
// and the service's limit on wrong codes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "tests/e2e/program_testing.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Adds to the shared program fixture a way to play the device's side, which the command line under
// test does not offer.
class AccessTest : public e2e::ProgramTest<AccessTest> {
 public:
  static constexpr const char* kName = "zarn-e2e-access";

 protected:
  // A waiting request for crid, as a person's device would have made it.
  static void request(const std::string& crid, const std::string& code, const std::string& device,
                      const std::string& name) {
    // The values go into the JSON unescaped, so they must not contain quotes or backslashes.
    admin("/_standin/access-requests",
          base::Sprintf(R"({"resource":"%s","code":"%s","device_id":"%s","name":"%s"})", crid, code, device, name));
  }
};

// The steps build on one another: each works on the requests and grants that the earlier ones left
// on the same resource.
TEST_F(AccessTest, RequestsApprovalGrantsAndDenial) {
  const std::string crid =
      managedResource(R"({"target_url":"https://private.example.test/","name":"Team wiki","private":true})");
  ASSERT_FALSE(crid.empty());
  const std::string ada = "abcd-efgh-2345-mnop";
  const std::string bob = "wxyz-wxyz-2345-abcd";

  testsupport::RunResult r = zarn({"requests", crid, "--on"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("zarn approve " + crid + " <code>"));

  request(crid, "123456", ada, "Ada");
  // All three listings must show who asked without revealing the code, on either stream and in
  // either spelling, because the publisher has to get it from the person. The argument count, 1, 2
  // or 4, tells which form failed.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"requests"}, {"requests", crid}, {"requests", crid, "-o", "json"}}) {
    r = zarn(args);
    ASSERT_EQ(r.status, 0) << args.size() << ": " << r.err;
    EXPECT_THAT(r.out, HasSubstr(ada)) << args.size();
    EXPECT_THAT(r.out, HasSubstr("Ada")) << args.size();
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("123456"))) << args.size();
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("123 456"))) << args.size();
  }

  // The code given as two arguments must match the request's "123456". The output has to name the
  // admitted device and the command that undoes the approval.
  r = zarn({"approve", crid, "123", "456"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(ada));
  EXPECT_THAT(r.out, HasSubstr("zarn grants " + crid + " --remove " + ada));

  r = zarn({"grants", crid});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(ada));
  r = zarn({"grants", crid, "--remove", ada});
  ASSERT_EQ(r.status, 0) << r.err;
  // Listed again because a zero exit from --remove alone would not prove that the grant is gone.
  r = zarn({"grants", crid});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr(ada)));

  request(crid, "654321", bob, "Bob");
  // Denial names the device, not the code. The empty listing afterwards also shows that the
  // approved request did not stay pending.
  r = zarn({"deny", crid, bob});
  ASSERT_EQ(r.status, 0) << r.err;
  r = zarn({"requests", crid});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("No pending access requests for this resource."));
}

// Uses its own resource with requests enabled at creation, and one waiting request whose code the
// misses do not match.
TEST_F(AccessTest, WrongCodesReachTheServicesLimit) {
  const std::string crid = managedResource(
      R"({"target_url":"https://limited.example.test/","name":"Limited","private":true,"access_requests":true})");
  ASSERT_FALSE(crid.empty());
  request(crid, "111111", "abcd-efgh-2345-qrst", "Carol");
  // Five misses each still get the ordinary "no pending request" answer with exit 5; the limit
  // shows only on the sixth attempt.
  for (int i = 0; i < 5; ++i) {
    testsupport::RunResult miss = zarn({"approve", crid, "222 222"});
    EXPECT_EQ(miss.status, 5) << miss.err;
    EXPECT_THAT(miss.err, HasSubstr("no pending request has the code 222 222 for this resource"));
  }
  // This is the right code, so the refusal can only come from the limit and not from a mismatch.
  // Its exit status, 9, differs from a miss's 5.
  testsupport::RunResult limited = zarn({"approve", crid, "111111"});
  EXPECT_EQ(limited.status, 9) << limited.err;
  EXPECT_THAT(limited.err, HasSubstr("Retry after "));
}

}  // namespace
