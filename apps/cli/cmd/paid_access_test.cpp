// zarn payments setup: the price and terms checks, the return page's validation, and the whole
// setup against the stand-in with a browser that follows the consent to the loopback page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/cli/api/client.h"
#include "apps/cli/cmd/paid_access.h"
#include "apps/cli/cmd/standin_command_testing.h"
#include "base/http/client.h"
#include "base/net/io.h"
#include "base/strings.h"
#include "standin/managed_resources.h"
#include "standin/server.h"

namespace cli::cmd {
namespace {

using ::testing::HasSubstr;

TEST(PaidAccessTest, PricesAndTerms) {
  const std::pair<const char*, int64_t> good[] = {{"5", 500}, {"5.5", 550}, {"0.50", 50}, {"999999.99", 99999999}};
  for (const auto& [text, cents] : good) {
    base::Result<int64_t> got = paidAccessCents(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, cents) << text;
  }
  for (const char* bad : {"0.49", "1000000", "5.", ".5", "-5", "1,000", "", "5.555", "+5"}) {
    base::Result<int64_t> got = paidAccessCents(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(), "set --price in US dollars from 0.50 to 999999.99, with up to two decimal places");
  }
  const std::string seconds = "set an access duration between 0 and 315360000 seconds only for a one-time payment";
  struct Case {
    const char* interval;
    int64_t version, accessSeconds;
    std::string err;
  } cases[] = {
      {"", -1, 0, "invalid policy version"},
      {"", 9007199254740991, 0, "invalid policy version"},
      {"week", 0, 0, "use month or year for subscriptions"},
      {"month", 0, 1, seconds},
      {"", 0, 315360001, seconds},
      {"", 0, -1, seconds},
  };
  for (const Case& c : cases) {
    base::Result<int64_t> got = validatePaidAccessSetup("5", c.interval, c.version, c.accessSeconds);
    ASSERT_FALSE(got.has_value()) << c.err;
    EXPECT_EQ(got.error().Message(), c.err);
  }
  EXPECT_TRUE(validatePaidAccessSetup("5", "", 9007199254740990, 315360000).has_value());
  EXPECT_TRUE(validatePaidAccessSetup("5", "year", 0, 0).has_value());
}

TEST(PaidAccessTest, ReturnRequestsNeedTheExactHostAndState) {
  const std::string host = "127.0.0.1:4321", state = "abc.4321";
  auto q = [](std::string_view raw) { return base::http::ParseQuery(raw).value_or(base::http::Values{}); };
  std::string code;
  EXPECT_TRUE(stripeReturnValid(host, q("state=abc.4321&code=c1"), host, state, &code));
  EXPECT_EQ(code, "c1");
  EXPECT_TRUE(stripeReturnValid(host, q("state=abc.4321"), host, state, &code));
  EXPECT_EQ(code, "");
  const std::pair<std::string, std::string> refused[] = {
      {"localhost:4321", "state=abc.4321&code=c1"},
      {"127.0.0.1:4322", "state=abc.4321&code=c1"},
      {host, "code=c1"},
      {host, "state=abc.4321&state=abc.4321&code=c1"},
      {host, "state=abc.4321&code=c1&code=c2"},
      {host, "state=abc.4320&code=c1"},
      {host, "state=abc.43210&code=c1"},
      {host, "state=abc.4321&code=" + std::string(1025, 'x')},
  };
  for (const auto& [h, raw] : refused) EXPECT_FALSE(stripeReturnValid(h, q(raw), host, state, &code)) << h << " " << raw.substr(0, 60);
}

class PaidAccessSetupTest : public StandinCommandSuite {
 protected:
  void SetUp() override {
    StandinCommandSuite::SetUp();
    standin::ManagedSpec spec;
    spec.name = "Shop";
    auto r = standin::AddManagedResource(srv_->backend(), spec);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    crid_ = r->crid;
    // Every test begins without a connected payment account.
    ASSERT_FALSE(accountClient()->DisconnectPublisherStripe(base::Background()));
    markSeen();
  }

  // What the fake browser met at the return page.
  struct Visit {
    int status = 0;
    std::string body;
  };
  static Visit get(const base::Context& ctx, const std::string& url, const std::string& method = "GET") {
    Visit v;
    base::Result<base::http::Request> req = base::http::NewRequest(ctx, method, url);
    if (!req) return v;
    base::http::Client c;
    base::Result<base::http::Response> resp = c.Do(*req);
    if (!resp) return v;
    v.status = resp->StatusCode;
    if (resp->Body) v.body = base::net::ReadAll(*resp->Body).value_or("");
    return v;
  }

  // A browser that follows the consent address to the return page with the code given ("" none),
  // then tries the same return once more; what it met goes to visits.
  // The return address the consent leads to: the port is the state's part after its first ".".
  static std::string returnAddress(const std::string& consent, const std::string& code) {
    auto u = base::http::Parse(consent);
    if (!u) return "";
    const std::string state = u->Query().Get("state");
    std::string page = "http://127.0.0.1:" + state.substr(state.find('.') + 1) + "/stripe/return?state=" + state;
    if (!code.empty()) page += "&code=" + code;
    return page;
  }
  static Option browser(const std::string& returnCode, std::vector<Visit>* visits) {
    return [returnCode, visits](globalOpts& o) {
      o.openBrowser = [returnCode, visits](const base::Context& ctx, const std::string& address) -> base::Error {
        const std::string page = returnAddress(address, returnCode);
        // The route answers GET only, and only once.
        visits->push_back(get(ctx, page, "HEAD"));
        visits->push_back(get(ctx, page));
        visits->push_back(get(ctx, page));
        return {};
      };
    };
  }
  Ran zarn(std::vector<std::string> args, const std::string& returnCode, std::vector<Visit>* visits) {
    return StandinCommandSuite::zarn(std::move(args), {.extra = {browser(returnCode, visits)}});
  }
  std::string crid_;
};

TEST_F(PaidAccessSetupTest, ConnectsPricesAndRepeats) {
  // Consent declined: the page says so without details, the command explains.
  std::vector<Visit> declined;
  Ran no = zarn({"payments", "setup", crid_, "--name", "Shop", "--price", "5.00"}, "", &declined);
  EXPECT_NE(no.code, 0);
  EXPECT_THAT(no.err, HasSubstr("setup was canceled in Stripe. Run the command again when ready"));
  ASSERT_EQ(declined.size(), 3u);
  EXPECT_EQ(declined[0].status, 405);
  EXPECT_EQ(declined[1].status, 400);
  EXPECT_EQ(declined[1].body, "Stripe setup did not finish. Return to Zarn for details.\n");
  EXPECT_EQ(declined[2].body, "This Stripe return is invalid or already used.\n");

  std::vector<Visit> visits;
  Ran ok = zarn({"payments", "setup", crid_, "--name", "Shop", "--price", "5.00", "-o", "json"}, "code1", &visits);
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_THAT(ok.err, HasSubstr("Complete Stripe setup in your browser."));
  ASSERT_EQ(visits.size(), 3u);
  EXPECT_EQ(visits[1].status, 200);
  EXPECT_EQ(visits[1].body, "Stripe is connected. Return to Zarn to finish setting your price.\n");
  EXPECT_EQ(visits[2].status, 400);
  EXPECT_THAT(ok.out, HasSubstr(R"("version": 1)"));

  // The same setup again at the old version is a repeat: no browser, the price matched. On the
  // production endpoint the answer is the CRID's page on the deployment's link site.
  std::vector<Visit> none;
  Ran again = StandinCommandSuite::zarn({"payments", "setup", crid_, "--name", "Shop", "--price", "5.00", "--yes"},
                                        {.endpoint = std::string(productionEndpoint()), .extra = {browser("c", &none)}});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr(std::string(kLinkSite) + "/" + crid_));
  EXPECT_TRUE(none.empty());
  Ran other = zarn({"payments", "setup", crid_, "--name", "Shop", "--price", "6.00"}, "code2", &none);
  EXPECT_EQ(other.code, 2);
  EXPECT_THAT(other.err, HasSubstr("this CRID has a different paid offer at version 1. Review it before replacing it "
                                   "with --version 1"));
  Ran stale = zarn({"payments", "setup", crid_, "--name", "Shop", "--price", "5.00", "--version", "3"}, "code2", &none);
  EXPECT_EQ(stale.code, 2);
  EXPECT_THAT(stale.err, HasSubstr("the current policy version is 1. Review it and retry with --version 1"));
  EXPECT_TRUE(none.empty());

  // Another resource of the same seller: the connected account is used, no browser is opened.
  standin::ManagedSpec spec;
  spec.name = "Second shop";
  auto second = standin::AddManagedResource(srv_->backend(), spec);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  Ran connected = zarn({"payments", "setup", second->crid, "--name", "Second shop", "--price", "7"}, "code3", &none);
  EXPECT_EQ(connected.code, 0) << connected.err;
  EXPECT_TRUE(none.empty());
  EXPECT_THAT(connected.out, HasSubstr(second->crid));
  EXPECT_THAT(connected.out, ::testing::Not(HasSubstr(std::string(kLinkSite))));  // no link site off production
}

// The consent that never returns: the command ends at its deadline (exit 11), and the return
// page is gone with it.
TEST_F(PaidAccessSetupTest, AConsentThatNeverReturnsEndsAtTheDeadline) {
  std::string page;
  Option idle = [&page](globalOpts& o) {
    o.openBrowser = [&page](const base::Context&, const std::string& address) -> base::Error {
      page = returnAddress(address, "late");
      return {};
    };
  };
  Ran r = StandinCommandSuite::zarn({"payments", "setup", crid_, "--name", "Shop", "--price", "5.00"},
                                    {.deadline = base::kSecond * 3, .extra = {idle}});
  EXPECT_EQ(r.code, 11) << r.err;
  EXPECT_THAT(r.err, HasSubstr("deadline exceeded"));
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(get(base::Background(), page).status, 0) << "the return page still answers";
}

}  // namespace
}  // namespace cli::cmd
