/*
 * Tests the reading of completion replies, the retry rule and the error for a spent budget, with
 * no network or state store. Literal JSON goes into parseCompletionReply, and the refusals that
 * come out are passed on to completionRetryInfo, so the two are tested as the exchange combines
 * them. The tables give one reply per row and print its body when an expectation fails.
 */
#include "sdk/zarn/agent/completion.h"

#include <gtest/gtest.h>

#include <string>

#include "sdk/zarn/errors.h"

namespace sdk::zarn {
namespace {

TEST(CompletionReplyTest, Success) {
  auto id = parseCompletionReply(
      R"({"errCode":"0","list":{"query":"agent_registration_completion","version":1,"device_api_key_id":"key_AbC123dEf456"}})");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, "key_AbC123dEf456");
}

TEST(CompletionReplyTest, Malformed) {
  // This list is valid by itself, so the rows that use it can fail only because of the envelope
  // around it.
  const std::string list =
      R"({"query":"agent_registration_completion","version":1,"device_api_key_id":"key_AbC123dEf456"})";
  // message is a fragment of the expected error text. All rows share one error kind, so the
  // fragment is what shows which check refused the reply.
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"", "invalid completion LRT envelope"},
      {"null", "invalid completion LRT envelope"},
      {R"({"list":)" + list + "}", "missing errCode"},
      {R"({"errCode":"0","errCode":"0","list":)" + list + "}", "invalid completion LRT envelope"},
      {R"({"errCode":"0","extra":1,"list":)" + list + "}", "invalid completion LRT envelope"},
      {R"({"errCode":"0","list":null})", "exactly errCode and object list"},
      {R"({"errCode":"0","list": null })", "exactly errCode and object list"},
      {R"({"errCode":"0"})", "exactly errCode and object list"},
      {R"({"errCode":"0","errMsg":"","list":)" + list + "}", "exactly errCode and object list"},
      {R"({"errCode":"0","list":{"query":"agent_registration_completion","version":1,"device_api_key_id":"key_AbC123dEf456","x":1}})",
       "invalid completion list"},
      {R"({"errCode":"0","list":{"query":"agent_registration_completion","version":2,"device_api_key_id":"key_AbC123dEf456"}})",
       "query/version mismatch"},
      {R"({"errCode":"0","list":{"query":"agent_registration_completion","version":1,"device_api_key_id":"key_AbC123dEf45"}})",
       "device_api_key_id"},
      {R"({"errCode":"0","list":{"query":"agent_registration_completion","version":1,"device_api_key_id":"Key_AbC123dEf456"}})",
       "device_api_key_id"},
      {R"({"errCode":"52300","list":{}})", "must not contain list"},
      {R"({"errCode":"52300","errMsg":null})", "errMsg must be a string"},
      {R"({"errCode":"52300","retryAfterSeconds":0})", "positive bounded integer"},
      {R"({"errCode":"52300","retryAfterSeconds":9223372037})", "positive bounded integer"},
      {R"({"errCode":"52301","retryAfterSeconds":5})", "forbidden for this code"},
      {R"({"errCode":"52305"})", "unknown completion errCode"},
      {R"({"errCode":"0","list":)" + list + "} x", "invalid completion LRT envelope"},
  };
  // ASSERT_FALSE ends the test at the first reply that is accepted, because r.error() may only be
  // read on a failed result.
  for (const Case& c : cases) {
    auto r = parseCompletionReply(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(base::Is(r.error(), ErrRegistrationReplyMalformed)) << c.body << ": " << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << c.body << ": " << r.error().Message();
  }
}

// Covers each code of the refusal table. 52300 appears twice, with a delay of five seconds and
// without one, to show that a missing delay still allows a retry and yields a zero duration.
TEST(CompletionReplyTest, RefusalsAndRetry) {
  struct Case {
    std::string body;
    const base::Kind* kind;
    base::Duration retryAfter;
    bool retryable;
  } cases[] = {
      {R"({"errCode":"52300","errMsg":"busy","retryAfterSeconds":5})", &ErrRegistrationCompletionUnavailable,
       base::kSecond * 5, true},
      {R"({"errCode":"52300"})", &ErrRegistrationCompletionUnavailable, base::Duration(), true},
      {R"({"errCode":"52301"})", &ErrRegistrationCompletionIdentityRejected, base::Duration(), false},
      {R"({"errCode":"52302"})", &ErrDeviceKeyQuotaExceeded, base::Duration(), false},
      {R"({"errCode":"52303","errMsg":"hidden"})", &ErrRegistrationCompletionCredentialConflict, base::Duration(),
       false},
      {R"({"errCode":"52304"})", &ErrRegistrationCompletionRequestRejected, base::Duration(), false},
  };
  for (const Case& c : cases) {
    auto r = parseCompletionReply(c.body);
    ASSERT_FALSE(r);
    const auto* ce = base::As<CompletionError>(r.error());
    // Stops here if the error is not a CompletionError, since ce is dereferenced below.
    ASSERT_NE(ce, nullptr) << c.body << ": " << r.error().Message();
    EXPECT_TRUE(base::Is(r.error(), *c.kind));
    EXPECT_EQ(ce->RetryAfter, c.retryAfter);
    retryInfo info = completionRetryInfo(r.error());
    EXPECT_EQ(info.retryable, c.retryable) << c.body;
    EXPECT_EQ(info.retryAfter, c.retryAfter);
    // Only the 52303 row contains this word, in its errMsg; the check shows that the cell's text
    // does not leak into the message.
    EXPECT_EQ(r.error().Message().find("hidden"), std::string::npos);
  }
  // The conflict is the one refusal with advice in its message, so that advice is checked
  // separately.
  auto conflict = parseCompletionReply(R"({"errCode":"52303"})");
  ASSERT_FALSE(conflict);
  EXPECT_NE(conflict.error().Message().find("do not delete the persisted candidate"), std::string::npos);
  // An error that is neither a transport failure nor a CompletionError must not be retried.
  EXPECT_FALSE(completionRetryInfo(base::NewError("other")).retryable);
}

// The recovery error has to match two things at once: its own kind, so that callers can recognise
// a spent budget, and the last failure, so that the cause stays reachable. The message must end
// its advice with the text of that failure, here "silence".
TEST(CompletionRecoveryTest, MatchesKindAndLast) {
  base::Error last = base::NewError("silence");
  base::Error err = newCompletionRecovery(4, base::kSecond * 30, last);
  EXPECT_TRUE(base::Is(err, ErrRegistrationCompletionRecoveryRequired));
  EXPECT_TRUE(base::Is(err, last));
  EXPECT_NE(err.Message().find("reopen the persisted pending candidate: silence"), std::string::npos);
}

}  // namespace
}  // namespace sdk::zarn
