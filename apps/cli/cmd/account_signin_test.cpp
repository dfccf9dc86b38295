// account setup and recover through the real browser sign-in against the stand-in, with a
// browser that follows the sign-in address. The sign-in holds 127.0.0.1:8765, so these tests
// run in an executable of their own under one lock.
#include <gtest/gtest.h>

#include "apps/cli/cmd/native_fakes_testing.h"
#include "base/http/client.h"
#include "base/net/io.h"
#include "base/strings.h"

namespace cli::cmd {
namespace {

using testing::NativeFixture;

class AccountSignInTest : public NativeFixture {
 protected:
  // One GET as a browser makes it: the status, the Location and the body.
  struct Page {
    int status = 0;
    std::string location, body;
  };
  static Page get(base::http::Doer& doer, const std::string& url) {
    auto req = base::http::NewRequest(base::Background(), "GET", url);
    if (!req) return {};
    auto resp = doer.Do(*req);
    if (!resp) return {};
    Page p{resp->StatusCode, resp->Header.Get("Location"), ""};
    if (resp->Body) p.body = base::net::ReadAll(*resp->Body).value_or("");
    return p;
  }

  // The browser: the start page on the loopback, its email choice at the identity provider,
  // and the redirect back to the callback.
  base::Error follow(const std::string& address) {
    ++browsed;
    Page start = get(local_, address);
    const size_t text = start.body.find(">Continue with email</a>");
    if (start.status != 200 || text == std::string::npos) return base::NewError("no sign-in page");
    const size_t at = start.body.rfind("href=\"", text) + 6;
    std::string choice = base::ReplaceAll(start.body.substr(at, start.body.find('"', at) - at), "&amp;", "&");
    Page idp = get(*https_, choice);
    if (idp.status != 302) return base::NewError("no redirect from the identity provider");
    Page done = get(local_, idp.location);
    if (done.status != 200) return base::NewError("callback refused");
    return {};
  }

  void SetUp() override {
    NativeFixture::SetUp();
    https_ = sdk::zarn::newHTTPClient(srv_->CAFile());
    h().extra.push_back([this](globalOpts& o) {
      o.openBrowser = [this](const base::Context&, const std::string& address) { return follow(address); };
    });
  }

  base::http::Client local_;
  std::shared_ptr<base::http::Doer> https_;
  int browsed = 0;
};

TEST_F(AccountSignInTest, SetupLinksWithTheSignedInAccount) {
  srv_->SetDeviceOwner("device:self");
  ASSERT_EQ(h().exec({"account", "setup", "-o", "json"}), 0) << h().err.str();
  EXPECT_EQ(browsed, 1);
  EXPECT_EQ(h().out.str(),
            "{\n  \"account_id\": \"acct_standin\",\n  \"owner_id\": \"device:self\",\n  \"status\": \"linked\"\n}\n");
  auto links = seen("/v1/account/link");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].body, R"({"account_token":")" + srv_->AccountToken() + R"("})");
}

TEST_F(AccountSignInTest, RecoverEnrolsWithTheSignInToken) {
  srv_->SetAccountOwners({"device:a", "account:b"});
  srv_->SetDeviceOwner("device:a");
  enrolCalls = 1;
  ASSERT_EQ(h().exec({"account", "recover", "-q"}), 0) << h().err.str();
  EXPECT_EQ(h().out.str(), "device:a\n");
  auto owners = seen("/v1/account/owners");
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(owners[0].Header("Authorization"), "Bearer " + srv_->AccountToken());
  EXPECT_EQ(owners[0].Header("X-ZARN-Owner"), "");
  auto mints = seen("/v1/api-keys");
  ASSERT_EQ(mints.size(), 1u);
  EXPECT_EQ(mints[0].Header("X-ZARN-Owner"), "device:a");
  EXPECT_EQ(registry->owner.id, "device:a");
}

TEST_F(AccountSignInTest, RecoverSignInFailuresKeepTheirStatuses) {
  struct Case {
    const char* name;
    std::string endpoint;
    int exit;
    std::string err;
  } cases[] = {
      {"untrusted endpoint", "http://zarn.example", 3, "Error: account sign-in requires a trusted HTTPS endpoint\n"},
      {"settings unreachable", "https://127.0.0.1:1", 11, "Error: cannot load account sign-in settings\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    h().env.Set("ZARN_ENDPOINT", c.endpoint);
    EXPECT_EQ(h().exec({"account", "recover"}), c.exit) << h().err.str();
    EXPECT_TRUE(h().err.str().ends_with(c.err)) << h().err.str();
    EXPECT_EQ(browsed, 0);
  }
}

}  // namespace
}  // namespace cli::cmd
