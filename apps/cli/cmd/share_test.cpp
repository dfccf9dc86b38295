// `zarn share` through the real service client on the stand-in: the flags reach the wire, and the
// printed link is the one the service minted.
#include <gtest/gtest.h>

#include "apps/cli/api/client.h"
#include "apps/cli/api/standin_fixture_testing.h"
#include "apps/cli/cmd/get.h"
#include "apps/cli/cmd/harness_testing.h"
#include "base/strings.h"
#include "standin/issuer.h"
#include "standin/managed_resources.h"
#include "standin/server.h"
#include "testsupport/fake_clock.h"

namespace cli::cmd {
namespace {

class ShareStandinTest : public api::testing::StandinSuite {
 protected:
  void SetUp() override {
    StandinSuite::SetUp();
    auto r = standin::AddManagedResource(srv_->backend(), {});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    resource_ = *r;
  }

  // Runs zarn with the account client on the stand-in as the device client; returns the exit
  // code and leaves the requests it made in sent_.
  int exec(std::vector<std::string> args) {
    markSeen();
    h_.env.Set("ZARN_ENDPOINT", srv_->BaseURL());
    h_.extra.push_back([this](globalOpts& o) {
      o.openAPIClient = [](const base::Context&) -> base::Result<std::shared_ptr<ServiceClient>> {
        api::Config config;
        config.BaseURL = srv_->BaseURL();
        config.APIKey = srv_->APIKey();
        config.HTTPClient = *doer_;
        auto c = api::New(config);
        if (!c) return std::unexpected(c.error());
        return std::shared_ptr<ServiceClient>(*c);
      };
      o.clock = &clock_;
      o.verifyLink = [](const base::Context&, const std::string&, const std::string&) {
        return base::Error();
      };
    });
    int code = h_.exec(std::move(args));
    sent_ = seen();
    return code;
  }

  standin::ManagedIdentity resource_;
  testsupport::FakeClock clock_{base::ParseRFC3339("2030-01-01T00:00:00Z").value()};
  Harness h_;
  std::vector<standin::SeenRequest> sent_;
};

TEST_F(ShareStandinTest, ShareMintsAndPrintsTheServiceLink) {
  ASSERT_EQ(exec({"share", resource_.crid, "--ttl", "10m", "--yes"}), 0) << h_.err.str();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].target, "/v1/resources/" + resource_.crid + "/share");
  EXPECT_EQ(sent_[0].body, R"({"ttl_seconds":600})");
  const std::string link(base::TrimSpace(h_.out.str()));
  EXPECT_TRUE(base::HasPrefix(link, srv_->BaseURL())) << link;
  EXPECT_EQ(h_.out.str().find('\n'), h_.out.str().size() - 1);
}

TEST_F(ShareStandinTest, AScheduleMintsALimitedLink) {
  ASSERT_EQ(exec({"share", resource_.crid, "--not-before", "2030-01-02T16:00:00Z", "--expires-at",
                  "2030-01-02T17:00:00Z", "--session-duration", "90s", "--yes"}),
            0)
      << h_.err.str();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].target, "/v1/resources/" + resource_.crid + "/zarns");
  EXPECT_EQ(
      sent_[0].body,
      R"({"not_before":"2030-01-02T16:00:00Z","expires_at":"2030-01-02T17:00:00Z","one_time_use":true,)"
      R"("max_sessions":0,"session_duration":"90s"})");
  EXPECT_TRUE(base::HasPrefix(h_.out.str(), srv_->BaseURL())) << h_.out.str();
}

// The schedule is judged on the invocation's clock (2030-01-01 here), not the machine's: a start
// that is still ahead of the machine's time but behind the clock is refused, and nothing is sent.
TEST_F(ShareStandinTest, AScheduleIsJudgedOnTheInvocationsClock) {
  EXPECT_EQ(exec({"share", resource_.crid, "--not-before", "2029-06-01T00:00:00Z", "--expires-at",
                  "2029-06-01T01:00:00Z", "--yes"}),
            2)
      << h_.err.str();
  EXPECT_TRUE(base::Contains(h_.err.str(), "with a future start and a later end")) << h_.err.str();
  EXPECT_TRUE(sent_.empty());
}

TEST_F(ShareStandinTest, AnUnknownResourceIsNotFoundAndPrintsNothing) {
  const std::string other = standin::MakeCRID(0x81, std::vector<uint8_t>(32, 0x17));
  EXPECT_EQ(exec({"share", other, "--yes"}), 5) << h_.err.str();
  EXPECT_EQ(h_.out.str(), "");
  EXPECT_EQ(sent_.size(), 1u);
}

}  // namespace
}  // namespace cli::cmd
