// Selling access as a new publisher does it: a remote URL published, paid access turned on for it
// through the payment provider's consent (a recording browser hands the consent back to the
// one-shot page zarn serves on a loopback port), the account read, and disconnected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/json.h"
#include "base/strings.h"
#include "tests/e2e/program_testing.h"

namespace {

using ::testing::HasSubstr;

class PaymentsTest : public e2e::ProgramTest<PaymentsTest> {
 public:
  static constexpr const char* kName = "zarn-e2e-payments";

 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // The browser: given the consent address, it takes the loopback port from the state (after
    // its first ".") and hands the state and a code back to zarn's return page, recording the
    // page's status and body.
    browser_ = home_.path() + "/browser";
    std::ofstream(browser_) << "#!/bin/sh\n"
                               "state=$(printf '%s' \"$1\" | sed -n 's/.*[?&]state=\\([^&]*\\).*/\\1/p')\n"
                               "port=${state#*.}\n"
                               "/usr/bin/curl -sS --max-time 20 -o '"
                            << home_.path() << "/return.body' -w '%{http_code}' "
                            << "\"http://127.0.0.1:$port/stripe/return?state=$state&code=ac_e2e\" > '"
                            << home_.path() << "/return.status'\n";
    ASSERT_EQ(::chmod(browser_.c_str(), 0700), 0);
  }

  std::string browser_;
};

TEST_F(PaymentsTest, PublishSellAndDisconnect) {
  testsupport::RunResult r = zarn({"publish", "https://app.example.test", "--name", "E2E Shop", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  base::Result<base::json::Value> published = base::json::Parse(std::string_view(r.out));
  ASSERT_TRUE(published.has_value()) << r.out;
  ASSERT_NE(published->Find("crid"), nullptr) << r.out;
  const std::string crid(published->Find("crid")->Text());
  ASSERT_FALSE(crid.empty());

  r = zarn({"payments", "setup", crid, "--price", "5.00"}, {"ZARN_BROWSER=" + browser_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::ReadFile(home_.path() + "/return.status"), "200");
  EXPECT_THAT(r.out, HasSubstr(crid));

  r = zarn({"payments", "account", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"("account_id")"));
  EXPECT_THAT(r.out, HasSubstr(R"("revoked": false)"));

  // --yes reads no status first, so the outcome is the one that assumes nothing about the account.
  r = zarn({"payments", "disconnect", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("Nothing is connected to"));
  r = zarn({"payments", "account", "-o", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"("account_id": "")"));
}

}  // namespace
