// The transport and the REST calls against the stand-in service over HTTPS on loopback, with
// its fault switches standing in for a service on a bad day.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/cli/api/rest.h"
#include "apps/cli/api/retry.h"
#include "apps/cli/api/service_error.h"
#include "apps/cli/api/standin_fixture_testing.h"
#include "apps/cli/api/transport.h"
#include "base/http/client.h"
#include "sdk/zarn/client/client.h"
#include "sdk/zarn/errors.h"
#include "standin/server.h"
#include "testsupport/fake_clock.h"

namespace cli::api {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Gives each test its own transport and REST client over the suite's shared server. The transport
// waits on a fake clock, so a call that is going to retry blocks until the test advances that
// clock; such calls therefore run on a second thread.
class StandinTest : public testing::StandinSuite {
 protected:
  void SetUp() override {
    // Has to run first: it clears the faults an earlier test may have left and moves the mark from
    // which seen() counts.
    StandinSuite::SetUp();
    Config c;
    c.BaseURL = srv_->BaseURL();
    c.Version = "4.8.0";
    c.OwnerID = "owner-7";
    c.HTTPClient = *doer_;
    // No Sleep hook is set, so the waits between attempts run on this clock and end when the test
    // moves it or the context is cancelled.
    c.Clock = &clock_;
    // The sink is called on whichever thread runs the exchange, hence the lock. Tests read trace_
    // without it, but only after joining that thread.
    c.Verbose = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      trace_.push_back(line);
    };
    client_.transport = newTransport(c);
    client_.baseURL = srv_->BaseURL();
    const std::string key = srv_->APIKey();
    client_.authorize = [key](const base::Context&, base::http::Request* req) {
      req->Header.Set("Authorization", "Bearer " + key);
      return base::Error();
    };
  }

  // Runs a call on its own (joined) thread, so the test can move the fake clock meanwhile.
  template <class F>
  auto inBackground(F fn) {
    return std::thread(std::move(fn));
  }

  // The transport keeps a plain pointer to this clock. Declared before client_, it is destroyed
  // after it.
  testsupport::FakeClock clock_;
  restClient client_;
  std::mutex mu_;
  std::vector<std::string> trace_;
};

// The fault lasts for exactly the three attempts one exchange may make, so the exchange uses it up
// and the request after it reaches the normal answer.
TEST_F(StandinTest, UnavailableThreeTimesGivesThreeAttemptsWithOneRequestID) {
  srv_->Faults().Add(fault("GET", "/v1/me", 503, 3));
  base::Result<restReply> reply;
  std::thread call([&] { reply = doREST(client_, {}, "GET", "/v1/me"); });
  // Waits until the exchange is asleep on the clock. Time advanced earlier would pass before the
  // wait began, and the join below would then hang.
  EXPECT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(base::kMillisecond * 500);
  EXPECT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(base::kSecond);
  call.join();
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  // Running out of attempts is not an error: the last answer comes back as the reply, whatever its
  // status.
  EXPECT_EQ(reply->status, 503);

  auto got = seen();
  ASSERT_EQ(got.size(), 3u);
  const std::string id = got[0].Header("X-Request-Id");
  // No NewRequestID is configured, so the id is the transport's own random one of 32 characters.
  // It is drawn once, before the first attempt, which is why all three requests carry it.
  EXPECT_EQ(id.size(), 32u);
  for (const auto& r : got) {
    EXPECT_EQ(r.Header("X-Request-Id"), id);
    EXPECT_EQ(r.Header("User-Agent"), "zarn-cli/4.8.0");
    EXPECT_EQ(r.Header("X-ZARN-Owner"), "owner-7");
    EXPECT_EQ(r.Header("Accept"), "application/json");
  }
  EXPECT_THAT(trace_, ElementsAre("> GET /v1/me", "< HTTP 503, retrying in 500ms", "> GET /v1/me",
                                  "< HTTP 503, retrying in 1s", "> GET /v1/me", "< HTTP 503"));

  // The next exchange succeeds and carries a new id.
  reply = doREST(client_, {}, "GET", "/v1/me");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(seen().back().Header("X-Request-Id"), id);
}

TEST_F(StandinTest, ChangeWithRetryIntentOffIsSentOnce) {
  srv_->Faults().Add(fault("POST", "/v1/items", 503, 3));
  base::http::Header extra;
  extra.Set("Idempotency-Key", "create-1");  // retry-safe on its own, but the intent says no
  // Runs on the test's own thread because no wait is expected; a retry here would block on a clock
  // that nobody advances.
  auto reply = doRESTRequest(client_, {}, "POST", "/v1/items", restBody::Raw(R"({"name":"a"})"), &extra,
                             /*retry=*/false);
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->status, 503);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].body, R"({"name":"a"})");
  EXPECT_EQ(seen()[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(clock_.Sleepers(), 0u);

  // With retries permitted the same call goes through on the next attempt with the same body.
  srv_->Faults().Clear();
  // The first call used one of its three faults and the rest were cleared, so this single 503 hits
  // the first attempt and the second gets through.
  srv_->Faults().Add(fault("POST", "/v1/items", 503, 1));
  std::thread call([&] {
    reply = doRESTRequest(client_, {}, "POST", "/v1/items", restBody::Raw(R"({"name":"a"})"), &extra, true);
  });
  EXPECT_TRUE(clock_.BlockUntil(1));
  clock_.Advance(base::kMillisecond * 500);
  call.join();
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->status, 201);
  // Counts from the start of the test: one request of the first call and two of the second, so
  // index 2 is the retried one.
  ASSERT_EQ(seen().size(), 3u);
  EXPECT_EQ(seen()[2].body, R"({"name":"a"})");
}

TEST_F(StandinTest, RetryAfterIsHonouredWithinTheBound) {
  struct Case {
    const char* retryAfter;
    base::Duration want;
  };
  // A usable value is taken as it is (7 s), a larger one is cut to 15 s, and "0" falls back to the
  // first attempt's usual delay of 500 ms.
  const Case cases[] = {{"7", base::kSecond * 7}, {"120", base::kSecond * 15}, {"0", base::kMillisecond * 500}};
  for (const Case& c : cases) {
    srv_->Faults().Clear();
    standin::Fault f = fault("GET", "/v1/me", 429);
    f.headers = {{"Retry-After", c.retryAfter}};
    srv_->Faults().Add(f);
    // seen() keeps growing over the cases, so each case counts from where it started.
    size_t before = seen().size();
    base::Result<restReply> reply;
    std::thread call([&] { reply = doREST(client_, {}, "GET", "/v1/me"); });
    EXPECT_TRUE(clock_.BlockUntil(1)) << c.retryAfter;
    // Pins the delay from both sides. For "7" the clock stops at 6.999999999 s, where the call
    // must still be asleep with no second request sent; the last nanosecond then releases it.
    clock_.Advance(c.want - base::kNanosecond);
    EXPECT_EQ(clock_.Sleepers(), 1u) << c.retryAfter;
    EXPECT_EQ(seen().size(), before + 1) << c.retryAfter;
    clock_.Advance(base::kNanosecond);
    call.join();
    ASSERT_TRUE(reply.has_value()) << reply.error().Message();
    EXPECT_EQ(reply->status, 200) << c.retryAfter;
    EXPECT_EQ(seen().size(), before + 2) << c.retryAfter;
  }
}

TEST_F(StandinTest, CancelledContextStopsBetweenAttempts) {
  srv_->Faults().Add(fault("GET", "/v1/me", 503, 3));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<restReply> reply;
  std::thread call([&, ctx = ctx] { reply = doREST(client_, ctx, "GET", "/v1/me"); });
  EXPECT_TRUE(clock_.BlockUntil(1));
  // The clock is never advanced, so only the cancellation can end the wait. The caller then gets
  // the context's error, not the 503 that was already received.
  cancel();
  call.join();
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(base::Is(reply.error(), base::ErrCanceled)) << reply.error().Message();
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(StandinTest, RedirectIsReturnedNotFollowed) {
  // The given client follows redirects: the transport sends through a copy of it that does not,
  // and leaves the given client as it was.
  auto given = std::make_shared<base::http::Client>();
  given->CAFile = srv_->CAFile();
  given->CheckRedirect = base::http::DefaultCheckRedirect;
  Config c;
  c.BaseURL = srv_->BaseURL();
  c.Version = "4.8.0";
  // A base::http::Client takes the branch of newTransport that clones it, unlike other doers,
  // which are used directly.
  c.HTTPClient = given;
  c.Clock = &clock_;
  client_.transport = newTransport(c);

  standin::Fault f = fault("GET", "/v1/me", 302);
  f.headers = {{"Location", srv_->BaseURL() + "/v1/items"}};
  srv_->Faults().Add(f);
  auto reply = doREST(client_, {}, "GET", "/v1/me");
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->header.Get("Location"), srv_->BaseURL() + "/v1/items");
  // Following the Location would have added a second request, for /v1/items.
  EXPECT_EQ(seen().size(), 1u);
  EXPECT_TRUE(given->CheckRedirect != nullptr);
  // The transport clears CheckRedirect and fills in its default time limit on the clone, so the
  // given client must still show its policy and its zero Timeout.
  EXPECT_EQ(given->Timeout, base::Duration());
}

TEST_F(StandinTest, ProblemDocumentsBecomeServiceErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string code, title, detail, requestID;
    std::map<std::string, std::string> invalidFields;
    uint64_t retryAfter;
    std::string text;
  };
  // The message uses the title, else the detail, else the status alone: "Unprocessable" wins over
  // "name too long", while the 409 has no title and shows "version changed". A body that is not
  // JSON becomes the detail with each run of whitespace made one space and the ends trimmed, so
  // "Bad\tGateway" reads "Bad Gateway". A Retry-After that is missing or "0" gives 0.
  const Case cases[] = {
      {"nested error object", 422,
       R"({"error":{"code":"invalid_request","title":"Unprocessable","detail":"name too long","invalid_fields":{"name":"at most 64 characters"}},"meta":{"request_id":"req-1"}})",
       {}, "invalid_request", "Unprocessable", "name too long", "req-1", {{"name", "at most 64 characters"}}, 0,
       "the Zarn service reported a problem: Unprocessable (HTTP 422)"},
      {"top-level members", 409, R"({"code":"conflict","detail":"version changed","request_id":"req-2","invalid_fields":{"version":"stale"}})",
       {}, "conflict", "", "version changed", "req-2", {{"version", "stale"}}, 0,
       "the Zarn service reported a problem: version changed (HTTP 409)"},
      {"message only, throttled", 429, R"({"message":"slow down"})", {{"Retry-After", "30"}}, "", "", "slow down", "",
       {}, 30, "the Zarn service reported a problem: slow down (HTTP 429)"},
      {"HTML page", 502, "<html>\r\n<body>Bad\tGateway</body>\n</html>\n", {}, "", "",
       "<html> <body>Bad Gateway</body> </html>", "", {}, 0,
       "the Zarn service reported a problem: <html> <body>Bad Gateway</body> </html> (HTTP 502)"},
      {"empty body", 500, "", {{"Retry-After", "0"}}, "", "", "", "", {}, 0,
       "the Zarn service reported a problem (HTTP 500)"},
  };
  for (const Case& c : cases) {
    srv_->Faults().Clear();
    standin::Fault f = fault("GET", "/v1/me", c.status);
    f.body = c.body;
    f.headers = c.headers;
    srv_->Faults().Add(f);
    // With retries on, the 429 case would wait on the fake clock and never return.
    auto reply = doRESTRequest(client_, {}, "GET", "/v1/me", {}, nullptr, /*retry=*/false);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().Message();
    base::Error err = problem(*reply);
    const Error* e = base::As<Error>(err);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->StatusCode, c.status) << c.name;
    EXPECT_EQ(e->Code, c.code) << c.name;
    EXPECT_EQ(e->Title, c.title) << c.name;
    EXPECT_EQ(e->Detail, c.detail) << c.name;
    EXPECT_EQ(e->RequestID, c.requestID) << c.name;
    EXPECT_EQ(e->InvalidFields, c.invalidFields) << c.name;
    EXPECT_EQ(e->RetryAfter, c.retryAfter) << c.name;
    EXPECT_EQ(err.Message(), c.text) << c.name;
  }

  // The stand-in's own problem document for an unknown item.
  srv_->Faults().Clear();
  auto reply = doREST(client_, {}, "GET", "/v1/items/nope");
  ASSERT_TRUE(reply.has_value());
  base::Error notFound = problem(*reply);
  const Error* e = base::As<Error>(notFound);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StatusCode, 404);
  EXPECT_EQ(e->Code, "not_found");
  EXPECT_EQ(e->Title, "Not Found");
  EXPECT_EQ(e->Detail, "no such item");
  // The id is random for each exchange, so it is compared with the answer's header; the check
  // below rules out that both are merely empty.
  EXPECT_EQ(e->RequestID, reply->header.Get("X-Request-Id"));
  EXPECT_FALSE(e->RequestID.empty());
}

// An ordinary answer may hold 1048576 bytes and the access rules 2097152; each cap is tried at its
// exact size and one byte above it.
TEST_F(StandinTest, OversizedAnswersAreRefused) {
  const std::string capText = "zarn: invalid API response: response exceeds 1048576-byte cap";
  struct Case {
    const char* name;
    std::string path;
    int64_t size;
    bool gzip;
    std::vector<std::string> contentLengths;
    bool ok;
  };
  // The gzip case shows that compression does not get an answer past the cap. The last case sends
  // a body of 100 bytes but declares 2000000, so the declared length alone is enough to refuse it.
  const Case cases[] = {
      {"exactly the cap", "/v1/me", 1048576, false, {}, true},
      {"one byte over", "/v1/me", 1048577, false, {}, false},
      {"over, compressed", "/v1/me", 1048577, true, {}, false},
      {"rule document", "/v1/me/access-rules", 2097152, false, {}, true},
      {"rule document over its cap", "/v1/me/access-rules", 2097153, false, {}, false},
      {"declared too large", "/v1/me", 100, false, {"2000000"}, false},
  };
  for (const Case& c : cases) {
    srv_->Faults().Clear();
    standin::Fault f = fault("GET", c.path, 200);
    f.body_size = c.size;
    f.gzip = c.gzip;
    f.content_lengths = c.contentLengths;
    srv_->Faults().Add(f);
    auto reply = doREST(client_, {}, "GET", c.path);
    ASSERT_EQ(reply.has_value(), c.ok) << c.name << ": " << (reply ? "" : reply.error().Message());
    if (c.ok) {
      EXPECT_EQ(reply->body.size(), static_cast<size_t>(c.size)) << c.name;
      continue;
    }
    EXPECT_TRUE(base::Is(reply.error(), sdk::zarn::ErrInvalidAPIResponse)) << c.name;
    // The text names the ordinary cap of 1048576 bytes, so it does not apply to the rule document,
    // which has its own.
    if (c.path == "/v1/me") {
      EXPECT_EQ(reply.error().Message(), capText) << c.name;
    }
  }

  // An answer cut short is a read failure, not a cap failure.
  srv_->Faults().Clear();
  // The body stops after 100 of 4096 bytes, far below the cap, so the failure has to be reported
  // as a broken read and must not match ErrInvalidAPIResponse.
  standin::Fault cut = fault("GET", "/v1/me", 200);
  cut.body_size = 4096;
  cut.truncate_at = 100;
  srv_->Faults().Add(cut);
  auto reply = doREST(client_, {}, "GET", "/v1/me");
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().Message().starts_with("read Zarn API response: ")) << reply.error().Message();
  EXPECT_FALSE(base::Is(reply.error(), sdk::zarn::ErrInvalidAPIResponse));
}

}  // namespace
}  // namespace cli::api
