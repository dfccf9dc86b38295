/*
 * Checks how a client is assembled from a credential provider and options, and how bearer and
 * caching providers fill in the Authorization header, without sending a request. The construction
 * tests pass tables of inputs to NewClient or a validator and compare exact error texts, an empty
 * text standing for success. The caching tests call Authorize directly on fresh requests, with a
 * counting inner provider whose numbered tokens show which refresh produced a value. Time,
 * blocking and cancellation are driven by a settable clock, channels and contexts, so no test
 * sleeps.
 */
#include "sdk/zarn/client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "sdk/zarn/client/executor.h"

namespace sdk::zarn {
namespace {

// Fails on every request, so a test that sent something by mistake would get an error instead of
// reaching the network. Tests also use its address to check which transport a client kept.
class nullDoer final : public HTTPDoer {
 public:
  base::Result<std::unique_ptr<HTTPResponse>> Do(HTTPRequest&) override {
    return std::unexpected(base::NewError("not sending"));
  }
};

// Builds a new request for each Authorize call, with no Authorization header set here, so a value
// read back afterwards comes from the provider under test and not from an earlier call.
HTTPRequest request() {
  auto r = newHTTPRequest(base::Background(), "GET", "https://api.example/v1/me");
  EXPECT_TRUE(r.has_value());
  return *r;
}

// Each conflicting pair is listed in both orders and expects the same text, because the message
// names the public option first whichever one claimed the setting first. A null option, or an
// option holding a null transport, must come back as an error from NewClient.
TEST(ClientOptions, PublicAndAgentOptionsConflictInEitherOrder) {
  auto doer = std::make_shared<nullDoer>();
  struct Case {
    std::vector<ClientOptionPtr> options;
    std::string want;  // "" for success
  } cases[] = {
      {{WithBaseURL("https://a.example"), WithAgentClientBaseURL("https://b.example")},
       "zarn: invalid client config: set only one of WithBaseURL or WithAgentClientBaseURL"},
      {{WithAgentClientBaseURL("https://b.example"), WithBaseURL("https://a.example")},
       "zarn: invalid client config: set only one of WithBaseURL or WithAgentClientBaseURL"},
      {{WithHTTPClient(doer), WithAgentClientHTTPClient(doer)},
       "zarn: invalid client config: set only one of WithHTTPClient or WithAgentClientHTTPClient"},
      {{WithAgentClientHTTPClient(doer), WithHTTPClient(doer)},
       "zarn: invalid client config: set only one of WithHTTPClient or WithAgentClientHTTPClient"},
      {{WithBaseURL("https://a.example"), nullptr}, "zarn: invalid client config: nil ClientOption"},
      {{WithHTTPClient(nullptr)}, "zarn: invalid client config: HTTP client must not be nil"},
      {{WithAgentClientHTTPClient(nullptr)}, "zarn: invalid client config: agent Client HTTP client must not be nil"},
      // One kind twice, and the two settings by different kinds, are fine.
      {{WithBaseURL("https://a.example"), WithBaseURL("https://b.example")}, ""},
      {{WithBaseURL("https://a.example"), WithAgentClientHTTPClient(doer)}, ""},
  };
  for (const auto& c : cases) {
    auto client = NewClient(BearerToken("tok"), c.options);
    if (c.want.empty()) {
      EXPECT_TRUE(client.has_value()) << client.error().Message();
      continue;
    }
    // Has to be fatal: reading error() from a result that holds a client is undefined behaviour.
    ASSERT_FALSE(client.has_value()) << c.want;
    EXPECT_EQ(client.error().Message(), c.want);
    // The kind is checked apart from the text, since callers match errors with base::Is and not by
    // comparing messages.
    EXPECT_TRUE(base::Is(client.error(), ErrInvalidClientConfig));
  }
}

TEST(ClientOptions, LastOptionWinsAndTrailingSlashesGo) {
  auto doer = std::make_shared<nullDoer>();
  auto client = NewClient(BearerToken("tok"), {WithBaseURL("https://a.example"),
                                               WithBaseURL("https://b.example/api///"), WithHTTPClient(doer)});
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  EXPECT_EQ(client->baseURL(), "https://b.example/api");
  EXPECT_EQ(client->httpClient().get(), doer.get());
  EXPECT_FALSE(client->registered());
  EXPECT_EQ(client->maxResponseBodyBytes(), 0);

  auto plain = NewClient(BearerToken("tok"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->baseURL(), kDefaultBaseURL);
  // Comparing addresses shows that clients without a transport option share one process-wide HTTP
  // client rather than each getting its own.
  EXPECT_EQ(plain->httpClient().get(), defaultHTTPClient().get());
}

// Plain http is accepted for loopback hosts only, whatever their letter case, port or path. The
// host must match as a whole: "localhost.example.com" merely begins with "localhost" and is
// refused. A bare "?" or "#" counts as a query or fragment even with nothing after it.
TEST(ClientOptions, BaseURLChecks) {
  struct Case {
    const char* url;
    const char* want;  // "" for success
  } cases[] = {
      {"http://localhost", ""},
      {"http://LocalHost:8080/api", ""},
      {"http://127.0.0.2:9/x", ""},
      {"http://[::1]:8443", ""},
      {"https://api.example/v1", ""},
      {"http://example.com", "zarn: invalid client config: base URL must use https unless it targets localhost"},
      {"http://localhost.example.com", "zarn: invalid client config: base URL must use https unless it targets localhost"},
      {"https://user@api.example", "zarn: invalid client config: base URL must not include userinfo"},
      {"https://api.example?", "zarn: invalid client config: base URL must not include a query"},
      {"https://api.example/?a=1", "zarn: invalid client config: base URL must not include a query"},
      {"https://api.example#", "zarn: invalid client config: base URL must not include a fragment"},
      {"ftp://api.example", "zarn: invalid client config: base URL must use http or https"},
      {"https:///v1", "zarn: invalid client config: base URL must include a host"},
      {"   ", "zarn: invalid client config: base URL must not be empty"},
  };
  for (const auto& c : cases) {
    // An error without a failure has an empty message, so the one comparison covers both the
    // accepted and the refused URLs.
    base::Error err = validateHTTPSOrLoopbackURL(c.url, "base URL", ErrInvalidClientConfig);
    EXPECT_EQ(err.Message(), c.want) << c.url;
  }
  // A URL the parser refuses keeps the parser's error as a cause.
  base::Error err = validateHTTPSOrLoopbackURL("https://a b.example", "agent client base URL", ErrInvalidClientConfig);
  // Only the prefix is compared, because the rest of the message is the URL parser's own wording.
  EXPECT_TRUE(err.Message().starts_with("zarn: invalid client config: agent client base URL: parse ")) << err.Message();
}

TEST(BearerToken, TrimsAndRefusesBadTokensAtConstruction) {
  auto doer = std::make_shared<nullDoer>();
  auto ok = NewClient(BearerToken("  secret-token \n"), {WithHTTPClient(doer)});
  ASSERT_TRUE(ok.has_value());
  HTTPRequest req = request();
  // An error converts to true when it holds a failure, so ASSERT_FALSE here means that Authorize
  // succeeded.
  ASSERT_FALSE(ok->credentials()->Authorize(base::Background(), &req));
  EXPECT_EQ(req.header.Get("Authorization"), "Bearer secret-token");

  struct Case {
    std::string token;
    const char* want;
  } cases[] = {
      {"   ", "zarn: invalid client config: bearer token must not be empty"},
      {"a\tb", "zarn: invalid client config: bearer token contains invalid header characters"},
      {"caf\xc3\xa9", "zarn: invalid client config: bearer token contains invalid header characters"},
      {std::string("a\x7f"), "zarn: invalid client config: bearer token contains invalid header characters"},
  };
  // Trimming touches the ends only, so the tab inside "a\tb" survives it and is then refused, as
  // are the non-ASCII bytes and the 0x7f control character. The blank token trims to nothing and
  // gets the "empty" message instead. All of these fail in NewClient, before any request exists.
  for (const auto& c : cases) {
    auto client = NewClient(BearerToken(c.token), {WithHTTPClient(doer)});
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().Message(), c.want);
  }
}

// NewClient looks through caching providers to what they wrap. In the nested case the outer ttl of
// a minute is valid, and the error comes from the zero ttl of the inner cache; likewise a blank
// bearer token or a null provider is found behind a valid cache.
TEST(CredentialProviders, ConstructionChecks) {
  auto doer = std::make_shared<nullDoer>();
  auto inner = std::make_shared<CredentialProviderFunc>(
      [](const base::Context&, HTTPRequest* r) { return setBearer(r, "x"); });
  struct Case {
    std::shared_ptr<CredentialProvider> provider;
    const char* want;
  } cases[] = {
      {nullptr, "zarn: invalid client config: credential provider must not be nil"},
      {std::make_shared<CredentialProviderFunc>(nullptr), "zarn: invalid client config: nil credential provider"},
      {newCachedCredentialProvider(inner, base::Duration()),
       "zarn: invalid client config: credential cache ttl must be positive"},
      {newCachedCredentialProvider(newCachedCredentialProvider(inner, base::Duration()), base::kMinute),
       "zarn: invalid client config: credential cache ttl must be positive"},
      {newCachedCredentialProvider(BearerToken(" "), base::kMinute),
       "zarn: invalid client config: bearer token must not be empty"},
      {newCachedCredentialProvider(nullptr, base::kMinute),
       "zarn: invalid client config: credential provider must not be nil"},
      {newCachedCredentialProvider(inner, base::kMinute), ""},
  };
  for (const auto& c : cases) {
    auto client = NewClient(c.provider, {WithHTTPClient(doer)});
    if (*c.want == 0) {
      EXPECT_TRUE(client.has_value()) << client.error().Message();
    } else {
      ASSERT_FALSE(client.has_value()) << c.want;
      EXPECT_EQ(client.error().Message(), c.want);
    }
  }
}

// Unlike BearerToken, this check never trims: a leading space is an error of its own. Spaces
// inside the value are allowed, as "t o k" shows.
TEST(HeaderChecks, ExactBearerToken) {
  EXPECT_EQ(validateExactBearerToken("", "enrolment token", ErrInvalidRegisterConfig).Message(),
            "zarn: invalid register config: enrolment token must not be empty");
  EXPECT_EQ(validateExactBearerToken(" t", "enrolment token", ErrInvalidRegisterConfig).Message(),
            "zarn: invalid register config: enrolment token must not contain surrounding whitespace");
  EXPECT_EQ(validateExactBearerToken("t\x01", "enrolment token", ErrInvalidRegisterConfig).Message(),
            "zarn: invalid register config: enrolment token contains invalid header characters");
  EXPECT_FALSE(validateExactBearerToken("t o k", "enrolment token", ErrInvalidRegisterConfig));
}

// The inner provider of the caching tests: counts calls and sets "Bearer N".
struct countingProvider final : CredentialProvider {
  std::atomic<int> calls{0};
  std::function<void()> during;
  base::Error fail;
  base::Error Authorize(const base::Context&, HTTPRequest* req) override {
    // Failed calls are counted too, so a success that follows one failure yields "Bearer 2".
    const int n = ++calls;
    // Runs before the outcome is decided, which lets a test hold a refresh open for as long as it
    // needs.
    if (during) during();
    if (fail) return fail;
    req->header.Set("Authorization", "Bearer " + std::to_string(n));
    return {};
  }
};

// The ten in the spin loop must equal the number of threads started; with fewer threads the inner
// provider would spin forever.
TEST(CachedCredentialProvider, TenConcurrentCallersRefreshOnce) {
  auto inner = std::make_shared<countingProvider>();
  std::atomic<int> entered{0};
  // Hold the refresh until every caller has arrived, so that the others find it in flight.
  inner->during = [&] {
    while (entered.load() < 10) std::this_thread::yield();
  };
  auto cache = newCachedCredentialProvider(inner, base::kMinute);

  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed; the results are read after the joins.
  std::vector<std::string> got(10);
  std::vector<base::Error> errs(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      HTTPRequest req = request();
      // Counted before Authorize, because the refreshing caller is itself one of the ten and
      // cannot return until the count is complete. A thread that is counted but not yet inside
      // finds the refresh in flight or its cached result, so one inner call is expected either
      // way.
      ++entered;
      errs[i] = cache->Authorize(base::Background(), &req);
      got[i] = req.header.Get("Authorization");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(inner->calls.load(), 1);
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(errs[i]) << errs[i].Message();
    EXPECT_EQ(got[i], "Bearer 1");
  }
}

TEST(CachedCredentialProvider, ExpiryIsStrictAndFailuresLeaveTheCache) {
  base::Time now = base::Time::FromUnix(1700000000, 0);
  auto inner = std::make_shared<countingProvider>();
  // The clock is captured by reference, so assigning to now moves the cache's time.
  auto cache = newCachedCredentialProvider(inner, base::kMinute, [&] { return now; });
  cache->Seed("Bearer seeded", now.Add(base::kSecond * 10));

  HTTPRequest req = request();
  ASSERT_FALSE(cache->Authorize(base::Background(), &req));
  EXPECT_EQ(req.header.Get("Authorization"), "Bearer seeded");
  EXPECT_EQ(inner->calls.load(), 0);

  // At exactly the expiry the value is stale.
  now = now.Add(base::kSecond * 10);
  inner->fail = base::NewError("store unreadable");
  req = request();
  base::Error err = cache->Authorize(base::Background(), &req);
  EXPECT_EQ(err.Message(), "store unreadable");
  EXPECT_EQ(inner->calls.load(), 1);

  // The failure left nothing behind: the next caller refreshes again, and that value is cached.
  inner->fail = {};
  req = request();
  ASSERT_FALSE(cache->Authorize(base::Background(), &req));
  EXPECT_EQ(req.header.Get("Authorization"), "Bearer 2");
  // The refresh happened at 10 s with a ttl of 60 s, so its value is good until 70 s; the clock
  // now reads 69 s, one second short of stale.
  now = now.Add(base::kSecond * 59);
  req = request();
  ASSERT_FALSE(cache->Authorize(base::Background(), &req));
  EXPECT_EQ(req.header.Get("Authorization"), "Bearer 2");
  // One failed and one successful refresh; the last lookup was served from the cache.
  EXPECT_EQ(inner->calls.load(), 2);
}

// The inner providers report success, so the refusal comes from the cache inspecting the header
// they left. White space alone counts as no value, and a line break inside the value is refused.
TEST(CachedCredentialProvider, RefusesWhatTheInnerProviderSet) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"  ", "zarn: invalid client config: cached credential provider did not set Authorization"},
      {"Bearer a\nb", "zarn: invalid client config: authorization header contains invalid header characters"},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<CredentialProviderFunc>([&](const base::Context&, HTTPRequest* r) {
      r->header.Set("Authorization", c.value);
      return base::Error();
    });
    auto cache = newCachedCredentialProvider(inner, base::kMinute);
    HTTPRequest req = request();
    EXPECT_EQ(cache->Authorize(base::Background(), &req).Message(), c.want);
  }
  auto cache = newCachedCredentialProvider(BearerToken("t"), base::kMinute);
  EXPECT_EQ(cache->Authorize(base::Background(), nullptr).Message(),
            "zarn: invalid client config: request must not be nil");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  HTTPRequest req = request();
  // The context has ended before the call, so cancellation is reported even though the inner
  // provider would answer at once.
  EXPECT_TRUE(base::Is(cache->Authorize(ctx, &req), base::ErrCanceled));
}

TEST(CachedCredentialProvider, WaiterGivesUpWithItsContextWhileTheRefreshGoesOn) {
  // Nothing is ever sent on this channel; closing it is what ends the blocked Recv in the inner
  // provider.
  base::Chan<int> release(0);
  // Room for one value lets the inner provider announce itself without waiting for the test to
  // receive.
  base::Chan<int> started(1);
  auto inner = std::make_shared<countingProvider>();
  inner->during = [&] {
    started.Send(1);
    (void)release.Recv();
  };
  auto cache = newCachedCredentialProvider(inner, base::kMinute);

  base::Error first;
  std::string firstValue;
  std::thread refresher([&] {
    HTTPRequest req = request();
    first = cache->Authorize(base::Background(), &req);
    firstValue = req.header.Get("Authorization");
  });
  // Waits until the first thread is inside the inner provider. Otherwise the second thread could
  // become the refresher and block there itself.
  ASSERT_TRUE(started.Recv().has_value());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error waiterErr;
  std::thread waiter([&, ctx = ctx] {
    HTTPRequest req = request();
    waiterErr = cache->Authorize(ctx, &req);
  });
  // May take effect before or after the waiter enters Authorize; the expected error is the same in
  // both cases.
  cancel();
  // Joining before release is closed proves the point of the test: the waiter returns while the
  // refresh is still blocked.
  waiter.join();
  EXPECT_TRUE(base::Is(waiterErr, base::ErrCanceled)) << waiterErr.Message();

  release.Close();
  refresher.join();
  EXPECT_FALSE(first);
  EXPECT_EQ(firstValue, "Bearer 1");
  // The waiter that gave up neither disturbed the refresh in flight nor started one of its own.
  EXPECT_EQ(inner->calls.load(), 1);
}

TEST(UserAgent, TokenAndVersion) {
  EXPECT_EQ(sdkUserAgent(), "zarn-cppsdk/v0.31.0");
  // Both "(devel)" and an empty version drop the slash along with the version, leaving the bare
  // token.
  EXPECT_EQ(computeSDKUserAgent("(devel)"), "zarn-cppsdk");
  EXPECT_EQ(computeSDKUserAgent(""), "zarn-cppsdk");
  EXPECT_EQ(kSDKProductToken.size(), 11u);
}

}  // namespace
}  // namespace sdk::zarn
