/*
 * Pins the retry rules with tables of edge cases and with direct calls. No test waits in real time
 * for a delay: backoff runs either on a FakeClock, which the test advances by hand, or through a
 * hook that records the durations it is given. Where backoff blocks, it runs in its own task, and
 * the test first waits for it to reach the clock, then advances or cancels, then joins it before
 * reading the result.
 */
#include "apps/cli/api/retry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/sync.h"
#include "testsupport/fake_clock.h"

namespace cli::api {
namespace {

TEST(RetryTest, IntentTravelsInContext) {
  base::Context ctx;
  // An unbound context must give no value rather than false, because absence leaves the judgement
  // to the transport while false forbids the retry.
  EXPECT_FALSE(retryIntent(ctx).has_value());
  EXPECT_EQ(retryIntent(withRetryIntent(ctx, false)), false);
  base::Context on = withRetryIntent(ctx, true);
  EXPECT_EQ(retryIntent(on), true);
  // The nearest binding counts.
  EXPECT_EQ(retryIntent(withRetryIntent(on, false)), false);
}

TEST(RetryTest, RetrySafeRequests) {
  struct Case {
    const char* method;
    const char* key;
    const char* path;
    const char* base;
    bool want;
  };
  // The blank key " \t " must count as no key. The refused share-like POST rows each break one
  // part of the path rule: missing base path, extra segment, empty id, trailing slash, longer
  // suffix.
  const Case cases[] = {
      {"GET", "", "/v1/me", "", true},
      {"HEAD", "", "/x", "", true},
      {"OPTIONS", "", "/x", "", true},
      {"get", "", "/v1/me", "", false},
      {"PATCH", "k-1", "/v1/resources/r1", "", true},
      {"PATCH", " \t ", "/v1/resources/r1", "", false},
      {"DELETE", "", "/v1/resources/r1", "", false},
      {"POST", "", "/v1/resources/abc/share", "", true},
      {"POST", "", "/api/v1/resources/abc/share", "/api", true},
      {"POST", "", "/v1/resources/abc/share", "/api", false},
      {"POST", "", "/v1/resources/a/b/share", "", false},
      {"POST", "", "/v1/resources//share", "", false},
      {"POST", "", "/v1/resources/abc/share/", "", false},
      {"POST", "", "/v1/resources/abc/sharex", "", false},
      {"PUT", "", "/v1/resources/abc/share", "", false},
      {"POST", "", "/v1/zarns", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retrySafe(c.method, c.key, c.path, c.base), c.want)
        << c.method << " " << c.path << " key=" << c.key << " base=" << c.base;
  }
}

TEST(RetryTest, RetryableStatuses) {
  // A share POST: 429 only.
  bool share = retrySafe("POST", "", "/v1/resources/abc/share", "");
  EXPECT_TRUE(retryableStatus(429, "POST", "", share));
  // share is true here, so the refusal shows that 503 ignores the retry-safe flag and looks at
  // method and key alone.
  EXPECT_FALSE(retryableStatus(503, "POST", "", share));
  // A PATCH with a key: both; with a blank key: neither.
  EXPECT_TRUE(retryableStatus(429, "PATCH", "k", retrySafe("PATCH", "k", "/x", "")));
  EXPECT_TRUE(retryableStatus(503, "PATCH", "k", retrySafe("PATCH", "k", "/x", "")));
  // The blank key already makes retrySafe false, which settles 429; for 503 retryableStatus has to
  // trim the key itself.
  EXPECT_FALSE(retryableStatus(429, "PATCH", "  ", retrySafe("PATCH", "  ", "/x", "")));
  EXPECT_FALSE(retryableStatus(503, "PATCH", "  ", retrySafe("PATCH", "  ", "/x", "")));
  // GET: both; other statuses never.
  for (int status : {429, 503}) EXPECT_TRUE(retryableStatus(status, "GET", "", true));
  // Method, key and flag all favour a retry, so the status alone can cause the refusal.
  for (int status : {200, 302, 400, 404, 500, 502, 504}) {
    EXPECT_FALSE(retryableStatus(status, "GET", "k", true)) << status;
  }
}

TEST(RetryTest, Delay) {
  struct Case {
    const char* retryAfter;
    int attempt;
    base::Duration want;
  };
  // The rows 14, 15 and 120 lie on both sides of the cap. The twenty nines overflow 64 bits, so
  // parsing fails and the attempt step applies, whereas 18446744073709551615 is the largest value
  // that fits and is capped at 15 s.
  const Case cases[] = {
      {"", 1, base::kMillisecond * 500},
      {"", 2, base::kSecond},
      {"0", 2, base::kSecond},
      {"7", 1, base::kSecond * 7},
      {" 7\t", 2, base::kSecond * 7},
      {"14", 1, base::kSecond * 14},
      {"15", 1, base::kSecond * 15},
      {"120", 1, base::kSecond * 15},
      {"99999999999999999999", 1, base::kMillisecond * 500},
      {"18446744073709551615", 1, base::kSecond * 15},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 2, base::kSecond},
      {"-3", 1, base::kMillisecond * 500},
      {"2.5", 1, base::kMillisecond * 500},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retryDelay(c.retryAfter, c.attempt), c.want) << "'" << c.retryAfter << "'";
  }
}

TEST(RetryTest, BackoffWaitsOnTheClockAndStopsWithTheContext) {
  testsupport::FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());

  // Starting from an error means the later check for success can pass only if backoff really
  // stored an empty result.
  base::Error result = base::ErrEOF;
  base::WaitGroup wg;
  wg.Add(1);
  base::Go("backoff", [&] {
    // The task writes result and the test reads it only after wg.Wait(), which keeps the two
    // accesses in order.
    result = backoff(ctx, base::kSecond, nullptr, clock);
    wg.Done();
  });
  // Each task is joined before anything is asserted, so that a failure never leaves it running
  // on the test's locals.
  const bool waited = clock.BlockUntil(1);
  if (waited) {
    clock.Advance(base::kSecond);
  } else {
    // If the task was never seen waiting, advancing the clock might not release it; cancelling
    // ends the backoff so that the join below can return.
    cancel();
  }
  wg.Wait();
  ASSERT_TRUE(waited);
  EXPECT_FALSE(result);

  wg.Add(1);
  base::Go("backoff", [&] {
    // In this round the clock is not advanced, so only the cancellation can end the 15 s wait.
    result = backoff(ctx, base::kSecond * 15, nullptr, clock);
    wg.Done();
  });
  const bool waitedLong = clock.BlockUntil(1);
  cancel();
  wg.Wait();
  ASSERT_TRUE(waitedLong);
  EXPECT_TRUE(base::Is(result, base::ErrCanceled));

  // An ended context is reported before any wait.
  std::vector<base::Duration> slept;
  auto hook = [&](base::Duration d) { slept.push_back(d); };
  // ctx is still cancelled from the round above, so backoff must return before it reaches the
  // hook.
  EXPECT_TRUE(base::Is(backoff(ctx, base::kSecond, hook, clock), base::ErrCanceled));
  EXPECT_TRUE(slept.empty());
}

TEST(RetryTest, BackoffHookReplacesTheWait) {
  testsupport::FakeClock clock;
  std::vector<base::Duration> slept;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Nobody advances the clock, so returning at all shows that the hook stands in for the clock's
  // wait.
  EXPECT_FALSE(backoff(ctx, base::kSecond * 7, [&](base::Duration d) { slept.push_back(d); }, clock));
  // A context that ends during the hook's wait is reported after it.
  EXPECT_TRUE(base::Is(backoff(ctx, base::kSecond,
                               [&](base::Duration d) {
                                 slept.push_back(d);
                                 // The context is live at the first check and ends inside the
                                 // hook, so only the second check in backoff can report it.
                                 cancel();
                               },
                               clock),
                       base::ErrCanceled));
  // Both delays reach the hook unchanged, the one of the cancelled call included.
  EXPECT_EQ(slept, (std::vector<base::Duration>{base::kSecond * 7, base::kSecond}));
}

TEST(RetryTest, RequestIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string id = randomRequestID();
    // The length also rules out the fallback id, which has 16 characters.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // With 128 random bits per id, a repeat among eight would point to a broken source rather than
  // to chance.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(RetryTest, ClientProductAndUserAgent) {
  // 31 + 1 + 32 bytes is exactly the longest product allowed; the rows that append one more "b"
  // reach 65 and must fail.
  std::string pair64 = std::string(31, 'a') + "/" + std::string(32, 'b');
  ASSERT_EQ(pair64.size(), 64u);
  struct Case {
    std::string product;
    bool valid;
  };
  // "desk/1/2" fails because the cut is at the first slash, leaving the version "1/2", and a slash
  // is not a token character. The row of punctuation holds the token characters that are neither
  // letters nor digits.
  const Case cases[] = {
      {"desk/1.2", true},
      {"zarn-desktop/1.4.0", true},
      {pair64, true},
      {"a!#$%&'*+-.^_`|~/0", true},
      {pair64 + "b", false},
      {"desk", false},
      {"desk/1/2", false},
      {"desk /1.2", false},
      {"/1.2", false},
      {"desk/", false},
      {"", false},
      {"ZARN-CLI/9", false},
      {"zarn-cli/9", false},
      {"zarn-clix/9", true},
      {"desk/1.2\n", false},
      {"d\xc3\xa9sk/1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidClientProduct(c.product), c.valid) << c.product;

  EXPECT_EQ(cliUserAgent("3.0", "desk/1.2"), "desk/1.2 zarn-cli/3.0");
  // A refused product is dropped without an error, and the plain program token remains.
  EXPECT_EQ(cliUserAgent("3.0", "Zarn-CLI/1"), "zarn-cli/3.0");
  EXPECT_EQ(cliUserAgent("3.0", pair64 + "b"), "zarn-cli/3.0");
  EXPECT_EQ(cliUserAgent("3.0", ""), "zarn-cli/3.0");
}

}  // namespace
}  // namespace cli::api
