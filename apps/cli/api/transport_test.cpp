/*
 * Drives the transport's exchange loop with doers that run in the process, so no test needs a
 * network. Most tests build a Fixture, which plays a script of answers and records the requests
 * sent, the trace lines and the waits. With its sleep hook, waits are only noted and a call runs
 * straight through on the test's thread; without it, they block on a fake clock, so the call runs
 * on a second thread while the test moves time. The time limit test differs: it uses real time and
 * a doer that stalls.
 */
#include "apps/cli/api/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/cli/api/fake_doer_testing.h"
#include "apps/cli/api/retry.h"
#include "base/http/http.h"
#include "base/net/io.h"
#include "testsupport/fake_clock.h"

namespace cli::api {
namespace {

using base::http::Request;
using testing::Answer;
using testing::Failure;
using testing::Reply;
using testing::FakeDoer;
using ::testing::ElementsAre;

// A transport over a scripted doer, with its trace lines and waits recorded.
struct Fixture {
  // A script shorter than the number of attempts repeats its last answer, which several tests rely
  // on. Pass hookSleep as false to have the waits run on the fake clock.
  explicit Fixture(std::vector<Answer> script, bool hookSleep = true)
      : doer(std::make_shared<FakeDoer>(std::move(script))) {
    Config c;
    // The trailing "/" is dropped, so the base path is "/api"; retry safety is judged relative to
    // it.
    c.BaseURL = "https://api.test/api/";
    c.OwnerID = "owner-1";
    c.Version = "3.0";
    c.ClientProduct = "desk/1.2";
    c.HTTPClient = doer;
    c.Clock = &clock;
    // This hook and the one below hold the fixture's address, so it has to stay where it was
    // built; its mutex already rules out copying and moving.
    c.Verbose = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      trace.push_back(line);
    };
    if (hookSleep) {
      // Records the delay and returns at once, so a retried exchange finishes without any time
      // passing.
      c.Sleep = [this](base::Duration d) {
        std::lock_guard<std::mutex> lock(mu);
        slept.push_back(d);
      };
    }
    t = newTransport(c);
  }

  // The path goes straight after the host, so callers write the base path themselves, and a test
  // can leave it out on purpose.
  static Request request(std::string method, std::string path, base::Context ctx = {}) {
    auto req = base::http::NewRequest(ctx, std::move(method), "https://api.test" + path);
    EXPECT_TRUE(req.has_value());
    return *req;
  }

  // One entry per attempt in sending order, so a retried exchange shows its id repeated.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& r : doer->requests) out.push_back(r.Header.Get("X-Request-Id"));
    return out;
  }

  // Closes the body after reading it, as a caller of the transport must; closing is also what ends
  // the attempt's time limit.
  std::string readBody(base::http::Response& resp) {
    auto all = base::net::ReadAll(*resp.Body);
    EXPECT_TRUE(all.has_value());
    EXPECT_FALSE(resp.Body->Close());
    return all.value_or("");
  }

  // Declared first and so destroyed last: the transport holds its address.
  testsupport::FakeClock clock;
  std::shared_ptr<FakeDoer> doer;
  std::shared_ptr<transport> t;
  std::mutex mu;
  std::vector<std::string> trace;
  std::vector<base::Duration> slept;
};

TEST(TransportTest, UnavailableThreeTimesGivesThreeAttemptsWithOneRequestID) {
  // The bodies differ so that the test can tell which answer was returned: it must be the last.
  Fixture f(std::vector<Answer>{Reply(503, "busy 1"), Reply(503, "busy 2"),
             Reply(503, "busy 3")});
  Request req = Fixture::request("GET", "/api/v1/me");
  // A User-Agent set by the caller is replaced on the transport's copy, not joined by a second
  // value.
  req.Header.Set("User-Agent", "zarn-cppsdk/v0.31.0");
  auto resp = f.t->Do(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 503);
  EXPECT_EQ(f.readBody(*resp), "busy 3");

  ASSERT_EQ(f.doer->requests.size(), 3u);
  std::vector<std::string> ids = f.ids();
  EXPECT_EQ(ids[0].size(), 32u);
  EXPECT_THAT(ids, ElementsAre(ids[0], ids[0], ids[0]));
  for (const Request& sent : f.doer->requests) {
    EXPECT_EQ(sent.Header.Get("User-Agent"), "desk/1.2 zarn-cli/3.0");
    EXPECT_EQ(sent.Header.Values("User-Agent").size(), 1u);
    EXPECT_EQ(sent.Header.Get("X-ZARN-Owner"), "owner-1");
  }
  // The discarded answers were closed; the caller's request was left alone.
  EXPECT_TRUE(*f.doer->bodiesClosed[0]);
  EXPECT_TRUE(*f.doer->bodiesClosed[1]);
  EXPECT_EQ(req.Header.Get("User-Agent"), "zarn-cppsdk/v0.31.0");
  EXPECT_FALSE(req.Header.Has("X-Request-Id"));

  // The delay doubles from 500 ms to 1 s, and no wait follows the third answer.
  EXPECT_THAT(f.slept, ElementsAre(base::kMillisecond * 500, base::kSecond));
  EXPECT_THAT(f.trace, ElementsAre("> GET /api/v1/me", "< HTTP 503, retrying in 500ms",
                                   "> GET /api/v1/me", "< HTTP 503, retrying in 1s",
                                   "> GET /api/v1/me", "< HTTP 503"));

  // A second exchange draws a new id.
  Fixture g(std::vector<Answer>{Reply(200)});
  Request again = Fixture::request("GET", "/api/v1/me");
  // The same request object is sent twice: the id belongs to the exchange, not to the request.
  ASSERT_TRUE(g.t->Do(again).has_value());
  ASSERT_TRUE(g.t->Do(again).has_value());
  EXPECT_NE(g.ids()[0], g.ids()[1]);
}

TEST(TransportTest, WhichRequestsAreRetried) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    const char* idempotencyKey;
    // Empty means that the request carries no intent and the transport judges by retrySafe.
    std::optional<bool> intent;
    int status;
    size_t wantAttempts;
  };
  // Here 3 attempts is the limit and 1 means no retry. A change needs a key that is not blank,
  // whatever its intent. The share call is the exception: without a key it is retried on 429 but
  // not on 503, and only under the base path "/api" with a single segment such as "abc" as the
  // resource.
  const Case cases[] = {
      {"GET 429", "GET", "/api/v1/me", "", {}, 429, 3},
      {"GET 429, intent off", "GET", "/api/v1/me", "", false, 429, 1},
      {"GET 500", "GET", "/api/v1/me", "", {}, 500, 1},
      {"DELETE 503", "DELETE", "/api/v1/resources/r1", "", {}, 503, 1},
      // An intent of true permits retries only under the usual status rules.
      {"change with intent on, 429", "PATCH", "/api/v1/resources/r1", "", true, 429, 1},
      {"change with intent on, 503", "PATCH", "/api/v1/resources/r1", "", true, 503, 1},
      {"GET with intent on, 503", "GET", "/api/v1/me", "", true, 503, 3},
      {"PATCH with key, 503", "PATCH", "/api/v1/resources/r1", "k1", {}, 503, 3},
      {"PATCH with key, intent off", "PATCH", "/api/v1/resources/r1", "k1", false, 503, 1},
      {"PATCH with blank key, 429", "PATCH", "/api/v1/resources/r1", " ", {}, 429, 1},
      {"share under base path, 429", "POST", "/api/v1/resources/abc/share", "", {}, 429, 3},
      {"share under base path, 503", "POST", "/api/v1/resources/abc/share", "", {}, 503, 1},
      {"share outside base path", "POST", "/v1/resources/abc/share", "", {}, 429, 1},
      {"share of a nested path", "POST", "/api/v1/resources/a/b/share", "", {}, 429, 1},
  };
  for (const Case& c : cases) {
    // The only answer is repeated for every attempt, so a request that may be retried runs until
    // the limit.
    Fixture f(std::vector<Answer>{Reply(c.status)});
    base::Context ctx;
    if (c.intent) ctx = withRetryIntent(ctx, *c.intent);
    Request req = Fixture::request(c.method, c.path, ctx);
    // An empty string sends no header at all, while the " " of the blank key case is sent and must
    // count as no key.
    if (*c.idempotencyKey) req.Header.Set("Idempotency-Key", c.idempotencyKey);
    auto resp = f.t->Do(req);
    ASSERT_TRUE(resp.has_value()) << c.name;
    EXPECT_EQ(resp->StatusCode, c.status) << c.name;
    EXPECT_EQ(f.doer->requests.size(), c.wantAttempts) << c.name;
  }

  // DoOnce never retries.
  Fixture once(std::vector<Answer>{Reply(503)});
  Request get = Fixture::request("GET", "/api/v1/me");
  ASSERT_TRUE(once.t->DoOnce(get).has_value());
  EXPECT_EQ(once.doer->requests.size(), 1u);
}

TEST(TransportTest, RetriedBodyIsSentAgain) {
  const std::string json = R"({"name":"ci"})";
  Fixture f(std::vector<Answer>{Reply(429), Reply(201, "{}")});
  // A request built from a string comes with a GetBody. The first attempt reads the body to its
  // end, so the transport asks for a fresh one before the second.
  auto built = base::http::NewRequest({}, "POST", "https://api.test/api/v1/api-keys", json);
  ASSERT_TRUE(built.has_value());
  Request req = *built;
  req.Header.Set("Idempotency-Key", "k-7");
  auto resp = f.t->Do(req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->StatusCode, 201);
  EXPECT_THAT(f.doer->bodies, ElementsAre(json, json));
  for (const Request& sent : f.doer->requests) {
    EXPECT_EQ(sent.ContentLength, static_cast<int64_t>(json.size()));
  }
  // The caller's request still produces its body.
  auto again = req.GetBody();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(base::net::ReadAll(**again).value_or(""), json);
}

// An error kind of its own, so that a match proves the error came from GetBody.
constexpr base::Kind kRewind{"rewind failed"};

// A body that can be read once and has no way to be produced again.
class oneShotBody final : public base::net::Reader {
 public:
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_.Read(buf); }

 private:
  base::net::StringReader inner_{"{}"};
};

TEST(TransportTest, BodyThatCannotBeSentAgain) {
  // Without GetBody a request with a body is sent once, even when it is retry-safe.
  Fixture f(std::vector<Answer>{Reply(429), Reply(201)});
  Request req = Fixture::request("POST", "/api/v1/api-keys");
  req.Header.Set("Idempotency-Key", "k-8");
  req.Body = std::make_shared<oneShotBody>();
  // The length is unknown, which still counts as sending a body. With 0 the transport would take
  // the body for empty and retry.
  req.ContentLength = -1;
  auto resp = f.t->Do(req);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->StatusCode, 429);
  EXPECT_THAT(f.doer->bodies, ElementsAre("{}"));

  // The empty body needs no GetBody.
  Fixture empty(std::vector<Answer>{Reply(429), Reply(201)});
  Request bare = Fixture::request("POST", "/api/v1/api-keys");
  bare.Header.Set("Idempotency-Key", "k-9");
  resp = empty.t->Do(bare);
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->StatusCode, 201);
  EXPECT_EQ(empty.doer->requests.size(), 2u);

  // A GetBody that fails ends the exchange with its error, after the wait.
  Fixture failing(std::vector<Answer>{Reply(503), Reply(201)});
  auto built = base::http::NewRequest({}, "PUT", "https://api.test/api/v1/x", "{}");
  ASSERT_TRUE(built.has_value());
  built->Header.Set("Idempotency-Key", "k-10");
  // Its presence makes the request look repeatable, so the transport goes on to a second attempt
  // and meets the failure only when it asks for the body.
  built->GetBody = []() -> base::Result<std::shared_ptr<base::net::Reader>> {
    return std::unexpected(base::Error(kRewind));
  };
  resp = failing.t->Do(*built);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), kRewind));
  // Shows the order of steps: the first answer is closed, the wait is taken, and only then is the
  // body requested, so the second request is never sent.
  EXPECT_EQ(failing.doer->requests.size(), 1u);
  EXPECT_EQ(failing.slept.size(), 1u);
  EXPECT_TRUE(*failing.doer->bodiesClosed[0]);
}

TEST(TransportTest, RetryAfterIsHonouredWithinTheBound) {
  struct Case {
    const char* retryAfter;
    base::Duration want;
  };
  // Only a number of seconds is followed, up to 15 s. "0" and the date form both give the usual
  // first delay of 500 ms.
  const Case cases[] = {{"7", base::kSecond * 7}, {"120", base::kSecond * 15},
                        {"0", base::kMillisecond * 500},
                        {"Wed, 21 Oct 2015 07:28:00 GMT", base::kMillisecond * 500}};
  for (const Case& c : cases) {
    // No sleep hook: the wait runs on the (fake) clock.
    Fixture f(std::vector<Answer>{Reply(429, "", {{"Retry-After", c.retryAfter}}), Reply(200)},
              /*hookSleep=*/false);
    base::Result<base::http::Response> resp;
    // A joined thread (not a detached task): the random source's per-thread state is freed
    // before the test ends.
    std::thread exchange([&] {
      Request req = Fixture::request("GET", "/api/v1/me");
      resp = f.t->Do(req);
    });
    EXPECT_TRUE(f.clock.BlockUntil(1)) << c.retryAfter;
    // One nanosecond short of the delay the exchange must still be asleep; the next nanosecond
    // wakes it, which fixes the delay exactly.
    f.clock.Advance(c.want - base::kNanosecond);
    EXPECT_EQ(f.clock.Sleepers(), 1u) << c.retryAfter;
    f.clock.Advance(base::kNanosecond);
    exchange.join();
    ASSERT_TRUE(resp.has_value());
    EXPECT_EQ(resp->StatusCode, 200);
    EXPECT_EQ(f.doer->requests.size(), 2u);
  }
}

TEST(TransportTest, CancelledContextStopsBetweenAttempts) {
  Fixture f(std::vector<Answer>{Reply(503), Reply(200)}, /*hookSleep=*/false);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<base::http::Response> resp;
  std::thread exchange([&, ctx = ctx] {
    Request req = Fixture::request("GET", "/api/v1/me", ctx);
    resp = f.t->Do(req);
  });
  EXPECT_TRUE(f.clock.BlockUntil(1));
  // The clock stands still, so the cancellation alone has to wake the exchange.
  cancel();
  exchange.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(base::Is(resp.error(), base::ErrCanceled));
  EXPECT_EQ(f.doer->requests.size(), 1u);
  // The answer is discarded before the wait begins, so its connection is not held when the wait is
  // cut short.
  EXPECT_TRUE(*f.doer->bodiesClosed[0]);

  // With the sleep hook the context is checked after the wait.
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  Fixture g(std::vector<Answer>{Reply(503), Reply(200)});
  // Cancels while the first request is being served, yet the scripted 503 still comes back. The
  // exchange goes through its recorded wait and then stops at the context check.
  g.doer->onDo = [&, cancel2 = cancel2](const Request&) { cancel2(); };
  Request req = Fixture::request("GET", "/api/v1/me", ctx2);
  auto got = g.t->Do(req);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrCanceled));
  EXPECT_EQ(g.doer->requests.size(), 1u);
}

// A doer for a service that never answers (or stops after the head of its answer): it
// waits for the attempt's context to end.
class stallingDoer final : public base::http::Doer {
 public:
  // False stalls before any answer; true returns a 200 at once and stalls when its body is read.
  explicit stallingDoer(bool afterHead) : afterHead_(afterHead) {}
  base::Result<base::http::Response> Do(const Request& req) override {
    if (!afterHead_) {
      req.Context.Done().Wait();
      return std::unexpected(req.Context.Err());
    }
    base::http::Response resp;
    resp.StatusCode = 200;
    resp.Body = std::make_unique<stalledBody>(req.Context);
    return resp;
  }

 private:
  class stalledBody final : public base::net::ReadCloser {
   public:
    explicit stalledBody(base::Context ctx) : ctx_(std::move(ctx)) {}
    base::Result<size_t> Read(std::span<uint8_t>) override {
      ctx_.Done().Wait();
      return std::unexpected(ctx_.Err());
    }
    base::Error Close() override { return {}; }

   private:
    // A copy of the attempt's own context, which carries the time limit. The body needs its own
    // because the request it came with is gone by the time the caller reads.
    base::Context ctx_;
  };
  bool afterHead_;
};

TEST(TransportTest, EachAttemptIsBoundByTheTimeLimit) {
  for (bool afterHead : {false, true}) {
    Config c;
    c.HTTPClient = std::make_shared<stallingDoer>(afterHead);
    // Real time, since the limit is not measured on the configured clock; kept short so that the
    // test stays quick.
    c.HTTPTimeout = base::kMillisecond * 200;
    auto t = newTransport(c);
    Request req = Fixture::request("GET", "/v1/me");
    const base::Duration start = base::RealClock().Steady();
    auto resp = t->Do(req);
    base::Error err;
    if (!resp) {
      err = resp.error();
    } else {
      // Do has already succeeded here, but the limit keeps running until the body is closed, so a
      // stalled read ends with the same deadline error.
      auto body = base::net::ReadAll(*resp->Body);
      ASSERT_FALSE(body.has_value());
      err = body.error();
    }
    EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Message();
    // Far above the 200 ms limit to leave room for a slow machine, yet enough to show that the
    // call does not hang.
    EXPECT_LT(base::RealClock().Steady() - start, base::kSecond * 5) << afterHead;
    EXPECT_EQ(resp.has_value(), afterHead);
  }
}

TEST(TransportTest, TransportErrorsAreReturnedUnchangedAndNeverRetried) {
  // A GET would be retried on a 503, but a failure without any answer ends the exchange at once.
  // SameAs checks that the caller gets this very error and not one wrapped around it.
  base::Error refused = base::MakeSyscallError("connect", ECONNREFUSED);
  Fixture f(std::vector<Answer>{Failure(refused)});
  Request req = Fixture::request("GET", "/api/v1/me");
  auto resp = f.t->Do(req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().SameAs(refused));
  EXPECT_EQ(f.doer->requests.size(), 1u);
  EXPECT_THAT(f.trace, ElementsAre("> GET /api/v1/me"));
}

TEST(TransportTest, TraceIsRedactedAndShowsOnlyTheDecodedPath) {
  Fixture f(std::vector<Answer>{Reply(204)});
  // The trace prints the decoded path without the query, so "r%201" shows as "r 1" and the token
  // does not appear; redaction then turns "123456" into "******".
  Request req = Fixture::request("DELETE", "/api/v1/resources/r%201/access-requests/123456?token=om_live_abc");
  ASSERT_TRUE(f.t->Do(req).has_value());
  EXPECT_THAT(f.trace, ElementsAre("> DELETE /api/v1/resources/r 1/access-requests/******",
                                   "< HTTP 204"));
}

TEST(TransportTest, Construction) {
  struct Case {
    const char* baseURL;
    const char* want;
  };
  // Escapes are kept and all trailing slashes go, so "/a%20b//" gives "/a%20b". The query is not
  // part of the path, and "%zz" is no valid escape, so that URL does not parse and gives "".
  const Case cases[] = {{"https://api.test/api/", "/api"}, {"https://api.test", ""},
                        {"https://api.test/", ""},         {"https://api.test/a%20b//", "/a%20b"},
                        {"https://api.test/%zz", ""},      {"http://127.0.0.1:8080/v/?x=1", "/v"}};
  for (const Case& c : cases) EXPECT_EQ(apiBasePath(c.baseURL), c.want) << c.baseURL;

  Config c;
  c.Version = "3.0";
  // This product is not accepted and is dropped, which leaves the program's own name and version
  // as the whole User-Agent.
  c.ClientProduct = "zarn-cli/9";
  c.HTTPClient = std::make_shared<FakeDoer>(std::vector<Answer>{Reply(200)});
  auto t = newTransport(c);
  EXPECT_EQ(t->userAgent(), "zarn-cli/3.0");
  EXPECT_EQ(t->basePath(), "");

  // Without an owner id no owner header is sent.
  auto doer = std::make_shared<FakeDoer>(std::vector<Answer>{Reply(200)});
  c.HTTPClient = doer;
  // Replaces the random ids, so the header can be compared with a fixed value.
  c.NewRequestID = [] { return std::string("fixed-id"); };
  Request req = Fixture::request("GET", "/v1/me");
  ASSERT_TRUE(newTransport(c)->Do(req).has_value());
  EXPECT_FALSE(doer->requests[0].Header.Has("X-ZARN-Owner"));
  EXPECT_EQ(doer->requests[0].Header.Get("X-Request-Id"), "fixed-id");
}

}  // namespace
}  // namespace cli::api
