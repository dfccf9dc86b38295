// `zarn share` as this device on the stand-in: the device enrols anonymously with the stand-in's
// hub and cell (reached through the test dialer given as UDP options at the runtime hook), its
// committed credential signs the share request, and the printed link is the one minted.
#include <gtest/gtest.h>

#include "apps/cli/api/standin_fixture_testing.h"
#include "apps/cli/cmd/harness_testing.h"
#include "sdk/zarn/agent/runtime.h"
#include "standin/agent_platform.h"
#include "standin/managed_resources.h"
#include "standin/server.h"
#include "testsupport/fake_clock.h"
#include "testsupport/map_dialer.h"

namespace cli::cmd {
namespace {

class ShareDeviceStandinTest : public api::testing::StandinSuite {
 protected:
  void SetUp() override {
    StandinSuite::SetUp();
    auto r = standin::AddManagedResource(srv_->backend(), {});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    resource_ = *r;
    platform_ = standin::AgentPlatform::Start().value();
    platform_->Route(resolver_, dialer_);
    platform_->OnDeviceCredential([](const std::string& agent, const std::string& credential) {
      srv_->AddDeviceBearer(agent, credential);
    });
  }

  int exec(std::vector<std::string> args) {
    markSeen();
    h_.env.Set("ZARN_ENDPOINT", srv_->BaseURL());
    h_.env.Set("ZARN_CONNECTOR_HUB_HOST", standin::AgentPlatform::HubHost());
    h_.env.Set("ZARN_CONNECTOR_HUB_PORT", "443");
    h_.env.Set("ZARN_CONNECTOR_HUB_SERVER_PUBLIC_KEY_B64", platform_->HubPublicKeyB64());
    const std::string dir = h_.tmp.Join("state");
    h_.extra.push_back([this, dir](globalOpts& o) {
      o.resolveShareStateDir = [dir](const std::string&) -> base::Result<std::string> { return dir; };
      o.httpClient = *doer_;
      o.clock = &clock_;
      o.verifyLink = [this](const base::Context&, const std::string& link, const std::string& crid) {
        verified_.push_back(link + " " + crid);
        return base::Error();
      };
      o.openNativeRuntime = [this](const base::Context& ctx, const NativeRuntimeConfig& config) {
        NativeRuntimeConfig c = config;
        c.UDPOptions = {sdk::zarn::WithAgentRuntimeUDPTransport(&resolver_, &dialer_),
                        sdk::zarn::WithAgentRuntimeUDPTimeout(base::kSecond * 2)};
        return openShareNativeRuntime(ctx, c);
      };
    });
    return h_.exec(std::move(args));
  }

  standin::ManagedIdentity resource_;
  std::unique_ptr<standin::AgentPlatform> platform_;
  base::net::StaticResolver resolver_;
  testsupport::MapDialer dialer_;
  testsupport::FakeClock clock_{base::ParseRFC3339("2030-01-01T00:00:00Z").value()};
  Harness h_;
  std::vector<std::string> verified_;
};

TEST_F(ShareDeviceStandinTest, ShareAsThisDevicePrintsTheVerifiedLink) {
  ASSERT_EQ(exec({"share", resource_.crid, "--yes"}), 0) << h_.err.str();
  ASSERT_EQ(verified_.size(), 1u);
  const std::string link = verified_[0].substr(0, verified_[0].find(' '));
  EXPECT_EQ(verified_[0], link + " " + resource_.crid);
  EXPECT_NE(h_.out.str().find(link), std::string::npos) << h_.out.str();
  // The share request carried the device credential the cell committed, not an account key.
  std::string bearer;
  for (const standin::SeenRequest& r : seen()) {
    if (r.target == "/v1/resources/" + resource_.crid + "/share") bearer = r.Header("Authorization");
  }
  EXPECT_TRUE(bearer.starts_with("Bearer om_live_")) << bearer;
  EXPECT_NE(bearer, "Bearer " + srv_->APIKey());
}

}  // namespace
}  // namespace cli::cmd
