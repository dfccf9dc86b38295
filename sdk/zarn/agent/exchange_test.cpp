/*
 * Checks the retry loop behind runNativeExchange and the back-off of assignmentConfig with no
 * network and no real waiting. An exchange test hands Run a script of steps; a step plays one
 * send, may advance the fake clock, and returns a reply or an error. Run installs recording hooks
 * for the jitter and the wait, then drives the loop with the hub assignment's classifier and phase
 * error. The tests compare sends, waits and the error chain with expected values. The script
 * position is kept in the fixture, so a test that calls Run again has to set sends back to 0
 * first.
 */
#include "sdk/zarn/agent/exchange.h"

#include <gtest/gtest.h>

#include <string>

#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/errors.h"
#include "testsupport/fake_clock.h"

namespace sdk::zarn {
namespace {

namespace nativeudp = relayknock::nativeudp;
using base::kMillisecond;
using base::kSecond;

// An attempt that no address answered. The tests look for this type inside EndpointNoReplyError to
// prove that the loop kept the transport's own failure as the cause.
base::Error Silence() {
  return base::Error(std::make_shared<nativeudp::allAddressesNoReplyError>(
      base::Errorf("read from 192.0.2.1:443: %w", base::ErrTimeout)));
}
// Retryable like silence, but not silence: one of these among unanswered attempts must keep the
// final error from claiming that the endpoint never replied.
base::Error DNSFailure() {
  return base::Errorf("%w: %q: no such host", nativeudp::ErrEndpointDNSResolution, "hub.zarn.example");
}
// A refusal by the hub, returned straight from send here instead of being parsed from a reply. A
// zero after means that the hub asked for no particular wait, so the jitter alone decides.
base::Error Refusal(const char* code, base::Duration after, const base::Kind& kind) {
  return base::Error(std::make_shared<AssignmentError>(code, after, kind));
}

// One attempt of a scripted exchange: what send does, given the budget context.
using Step = std::function<base::Result<relayknock::Reply>(const base::Context&)>;

// Each unanswered attempt costs 3 s on the fixture's clock, which is held by reference so that the
// loop's budget and elapsed time see the advance.
Step Silent(testsupport::FakeClock& clock) {
  return [&clock](const base::Context&) -> base::Result<relayknock::Reply> {
    clock.Advance(kSecond * 3);
    return std::unexpected(Silence());
  };
}
Step Fails(base::Error err) {
  return [err](const base::Context&) -> base::Result<relayknock::Reply> { return std::unexpected(err); };
}
Step Answers(std::string body) {
  return [body](const base::Context&) -> base::Result<relayknock::Reply> {
    relayknock::Reply r;
    r.Body = base::SecretBytes(base::BytesOf(body));
    return r;
  };
}

// Runs the engine on scripted send operations under a fake clock; every wait advances the
// clock by its length at once and is recorded.
class ExchangeTest : public ::testing::Test {
 protected:
  // Runs one exchange to its end. The script must outlive the loop because send reads it by
  // reference; as a parameter of this function it does. The context is the caller's, from which a
  // test can cancel the exchange.
  base::Result<std::string> Run(std::vector<Step> script, const base::Context& ctx = base::Background()) {
    auto cfg = newAssignmentConfig({[this](assignmentConfig& c) {
                                     c.sleep = [this](const base::Context& sctx, base::Duration d) {
                                       sleeps.push_back(d);
                                       // A set onSleep replaces the clock advance entirely, so a
                                       // test can end the wait with an error of its own after the
                                       // length has been recorded.
                                       if (onSleep) return onSleep(sctx, d);
                                       clock.Advance(d);
                                       return base::Error();
                                     };
                                     c.jitter = [this](base::Duration window) -> base::Result<base::Duration> {
                                       // The window is recorded before the draw, so the doubling
                                       // can be checked whatever the jitter returns, even when it
                                       // is refused.
                                       windows.push_back(window);
                                       return jitter(window);
                                     };
                                     return base::Error();
                                   }},
                                   &clock);
    EXPECT_TRUE(cfg.has_value());
    nativeExchange ex;
    ex.endpoint = {"hub.zarn.example", 443, {}};
    ex.continuity = continuity;
    ex.send = [&](const base::Context& sctx, const nativeudp::Endpoint&, base::ByteSpan body,
                  const nativeudp::Options&) -> base::Result<relayknock::Reply> {
      EXPECT_EQ(std::string(body.begin(), body.end()), "request");
      // An attempt beyond the script becomes an error instead of a read past its end, and sends
      // then stays at the script's length.
      if (sends >= script.size()) return std::unexpected(base::NewError("unexpected attempt"));
      return script[sends++](sctx);
    };
    ex.classify = assignmentRetryInfo;
    ex.phaseError = newAssignmentRecovery;
    // ex.body is a span that owns nothing, so the bytes have to stay alive while the loop sends
    // them again on each attempt.
    static const std::string request = "request";
    ex.body = base::BytesOf(request);
    return runNativeExchange<std::string>(
        ctx, *cfg, ex, [](base::ByteSpan body, base::Time) -> base::Result<std::string> {
          // The text "bad" plays a malformed reply; other text is handed back as the parsed
          // result.
          std::string text(body.begin(), body.end());
          if (text == "bad") return std::unexpected(base::Errorf("%w: invalid %s", ErrAssignmentResponseInvalid, "LRT envelope"));
          return text;
        });
  }

  // The clock runs on from one Run to the next within a test. That does no harm, since elapsed
  // time and budget are differences from the start of an exchange.
  testsupport::FakeClock clock;
  size_t sends = 0;
  std::vector<base::Duration> sleeps, windows;
  // Half the window makes the waits predictable: windows of 0.5 s, 1 s and 2 s give waits of 0.25
  // s, 0.5 s and 1 s.
  std::function<base::Result<base::Duration>(base::Duration)> jitter = [](base::Duration w) { return w / 2; };
  std::function<base::Error(const base::Context&, base::Duration)> onSleep;
  continuityCheck continuity;
};

TEST_F(ExchangeTest, SilentHubEndsInRecoveryWithNoReplyExplanation) {
  base::Result<std::string> r = Run({Silent(clock), Silent(clock), Silent(clock), Silent(clock)});
  ASSERT_FALSE(r.has_value());
  const auto* phase = base::As<AssignmentRecoveryRequiredError>(r.error());
  ASSERT_NE(phase, nullptr);
  EXPECT_EQ(phase->Attempts, 4);
  // When no attempt got an answer, the last error is not the bare transport failure but an
  // explanation of the silence, which in turn wraps that failure.
  const auto* silent = base::As<EndpointNoReplyError>(phase->Last);
  ASSERT_NE(silent, nullptr);
  EXPECT_EQ(silent->Attempts, 4);
  EXPECT_EQ(silent->Endpoint, "hub.zarn.example:443");
  EXPECT_TRUE(base::As<nativeudp::allAddressesNoReplyError>(silent->Last) != nullptr);
  EXPECT_TRUE(base::Is(r.error(), ErrCellAssignmentRecoveryRequired));
  EXPECT_TRUE(base::Is(r.error(), ErrEndpointNeverReplied));
  EXPECT_TRUE(base::Is(r.error(), nativeudp::ErrNoReplyBeforeDeadline));
  // Four attempts have three waits between them; no window is drawn after the last attempt.
  EXPECT_EQ(windows, (std::vector<base::Duration>{kMillisecond * 500, kSecond, kSecond * 2}));
  // Four sends of 3 s make 12 s, and the waits of 0.25 s, 0.5 s and 1 s add 1.75 s, which gives
  // the 13.75 s in both messages below.
  EXPECT_EQ(phase->Elapsed, kSecond * 12 + kMillisecond * 1750);
  EXPECT_EQ(r.error().Message().substr(0, 73),
            "zarn: assignment retry budget exhausted after 4 attempts over 13.75s; sur");
  EXPECT_NE(silent->Message().find("zarn: no reply from hub.zarn.example:443 after 4 attempt(s) over 13.75s;"),
            std::string::npos);
}

TEST_F(ExchangeTest, FailureTable) {
  struct Case {
    const char* name;
    // A function rather than a ready vector, so the steps are built when the row runs.
    std::function<std::vector<Step>()> script;
    int sends;
    // The waits as passed to sleep, after the jitter and the retry-after have been weighed against
    // each other.
    std::vector<base::Duration> sleeps;
    // Checks of the error.
    std::function<void(const base::Error&)> check;
  };
  base::Error refusal60 = Refusal("52204", kSecond * 60, ErrAssignmentRateLimited);
  base::Error refusal2 = Refusal("52204", kSecond * 2, ErrAssignmentRateLimited);
  base::Error identity = Refusal("52201", base::Duration(), ErrAssignmentIdentityRejected);
  // Written by the last step of the first row while it runs and read by that row's check
  // afterwards, so both lambdas must hold it by reference.
  base::Error lastSilence;
  std::vector<Case> cases = {
      {"dns failure ends the silent streak",
       [&] {
         // Three silences and one DNS failure still use all four attempts, but the phase error
         // then carries the last silence itself and no EndpointNoReplyError around it.
         return std::vector<Step>{Silent(clock), Fails(DNSFailure()), Silent(clock),
                                  [&](const base::Context&) {
                                    clock.Advance(kSecond * 3);
                                    lastSilence = Silence();
                                    return base::Result<relayknock::Reply>(std::unexpected(lastSilence));
                                  }};
       },
       4, {kMillisecond * 250, kMillisecond * 500, kSecond},
       [&](const base::Error& err) {
         const auto* phase = base::As<AssignmentRecoveryRequiredError>(err);
         ASSERT_NE(phase, nullptr);
         EXPECT_TRUE(phase->Last.SameAs(lastSilence));
         EXPECT_FALSE(base::Is(err, ErrEndpointNeverReplied));
       }},
      {"retry-after beyond the budget ends at once",
       [&] { return std::vector<Step>{Fails(refusal60)}; }, 1, {},
       [&](const base::Error& err) {
         // A 60 s retry-after cannot fit into the 30 s budget, so the loop gives up after one
         // attempt without sleeping. In the next row 2 s does fit and wins over the 0.25 s jitter.
         const auto* phase = base::As<AssignmentRecoveryRequiredError>(err);
         ASSERT_NE(phase, nullptr);
         EXPECT_EQ(phase->Attempts, 1);
         EXPECT_TRUE(phase->Last.SameAs(refusal60));
       }},
      {"retry-after longer than the jitter is waited",
       [&] { return std::vector<Step>{Fails(refusal2), Answers("done")}; }, 2, {kSecond * 2}, nullptr},
      {"terminal refusal is returned unchanged",
       [&] { return std::vector<Step>{Fails(identity)}; }, 1, {},
       [&](const base::Error& err) { EXPECT_TRUE(err.SameAs(identity)); }},
      {"parser refusal is not retried",
       [&] { return std::vector<Step>{Answers("bad")}; }, 1, {},
       [&](const base::Error& err) {
         EXPECT_EQ(err.Message(), "zarn: assignment response invalid: invalid LRT envelope");
       }},
      {"other send failure is returned unchanged",
       [&] { return std::vector<Step>{Fails(base::Errorf("%w: bad key", nativeudp::ErrInvalidRequest))}; }, 1, {},
       [&](const base::Error& err) { EXPECT_TRUE(base::Is(err, nativeudp::ErrInvalidRequest)); }},
      {"budget ends during a send",
       [&] {
         return std::vector<Step>{[&](const base::Context& c) {
           // Advancing the clock before the budget's timer is registered would leave that timer
           // pending, so the step waits for one timer first. Moving 31 s then passes the 30 s
           // budget, and waiting on Done makes sure the context has ended before its error is
           // read.
           EXPECT_TRUE(clock.BlockUntil(1));  // the budget's timer
           clock.Advance(kSecond * 31);
           c.Done().Wait();
           return base::Result<relayknock::Reply>(std::unexpected(base::Errorf("%w: read: %w", nativeudp::ErrUDPExchangeFailed, c.Err())));
         }};
       },
       1, {},
       [&](const base::Error& err) {
         const auto* phase = base::As<AssignmentRecoveryRequiredError>(err);
         ASSERT_NE(phase, nullptr);
         EXPECT_GE(phase->Elapsed, kSecond * 30);
         EXPECT_TRUE(base::Is(phase->Last, base::ErrDeadlineExceeded));
         // The interrupted send failed with an exchange error and not with silence, so the result
         // must not say that the endpoint never replied.
         EXPECT_FALSE(base::Is(err, ErrEndpointNeverReplied));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture: a leftover sends would start the next script in the middle, and
    // leftover sleeps would be counted as that row's waits.
    sends = 0;
    sleeps.clear();
    base::Result<std::string> r = Run(c.script());
    EXPECT_EQ(sends, static_cast<size_t>(c.sends));
    EXPECT_EQ(sleeps, c.sleeps);
    if (c.check) {
      ASSERT_FALSE(r.has_value());
      c.check(r.error());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
    }
  }
}

TEST_F(ExchangeTest, JitterOutsideTheWindowEndsInPhaseError) {
  // The two edges of the half-open range [0, window): a draw equal to the window and a draw of -1
  // ms are both refused.
  for (auto bad : {std::function<base::Duration(base::Duration)>([](base::Duration w) { return w; }),
                   std::function<base::Duration(base::Duration)>([](base::Duration) { return -kMillisecond; })}) {
    jitter = [bad](base::Duration w) -> base::Result<base::Duration> { return bad(w); };
    sends = 0;
    // A retryable refusal is needed here, because the jitter is drawn only when another attempt is
    // due. The last error must then hold both this refusal and the jitter message.
    base::Error busy = Refusal("52200", base::Duration(), ErrCellAssignmentUnavailable);
    base::Result<std::string> r = Run({Fails(busy)});
    ASSERT_FALSE(r.has_value());
    const auto* phase = base::As<AssignmentRecoveryRequiredError>(r.error());
    ASSERT_NE(phase, nullptr);
    EXPECT_TRUE(base::Is(phase->Last, busy));
    EXPECT_NE(phase->Last.Message().find("assignment retry jitter must be in [0, window)"), std::string::npos);
  }
}

TEST_F(ExchangeTest, CallerCancelDuringTheWait) {
  // A non-silent exchange gets the context's own error; a silent one explains the silence.
  for (bool silentFirst : {false, true}) {
    SCOPED_TRACE(silentFirst);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // Cancels the caller's context in the middle of the wait and reports what the context given to
    // sleep says, which shows that the cancellation reaches it.
    onSleep = [cancel](const base::Context& sctx, base::Duration) {
      cancel();
      return sctx.Err();
    };
    sends = 0;
    base::Result<std::string> r =
        Run({silentFirst ? Silent(clock) : Fails(Refusal("52202", base::Duration(), ErrCellReassignmentInProgress))}, ctx);
    ASSERT_FALSE(r.has_value());
    // Cancelling is the caller's choice and not an exhausted budget, so no recovery error may
    // appear in either case.
    EXPECT_FALSE(base::Is(r.error(), ErrCellAssignmentRecoveryRequired));
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
    const auto* silent = base::As<EndpointNoReplyError>(r.error());
    EXPECT_EQ(silent != nullptr, silentFirst);
    if (silent != nullptr) {
      EXPECT_TRUE(base::Is(silent->deadline, base::ErrCanceled));
    }
  }
}

TEST_F(ExchangeTest, ContinuityCheckRunsBeforeEveryAttempt) {
  int checks = 0;
  base::Error lost = base::Errorf("%w: moved", ErrAgentStateNamespaceLost);
  // The first check passes and the second, due before the second attempt, fails. The error must
  // come back unwrapped, and the scripted answer must stay unsent.
  continuity = [&]() -> base::Error { return ++checks == 2 ? lost : base::Error(); };
  base::Result<std::string> r = Run({Silent(clock), Answers("never")});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(lost));
  EXPECT_EQ(sends, 1u);
}

TEST(AssignmentConfigTest, OptionsAndBackoffWindows) {
  // A list holding one empty option, which is refused; an empty list, used further down, is valid
  // and gives the defaults.
  auto bad = newAssignmentConfig({nullptr});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "zarn: invalid assignment config: nil AssignmentOption");
  base::Error own = base::NewError("own");
  auto refused = newAssignmentConfig({[&](assignmentConfig&) { return own; }});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().SameAs(own));

  auto cfg = newAssignmentConfig({});
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->maxAttempts, 4);
  EXPECT_EQ(cfg->budget, kSecond * 30);
  EXPECT_EQ(cfg->clock, &base::RealClock());
  auto nonce = cfg->nonceSource();
  ASSERT_TRUE(nonce.has_value());
  EXPECT_EQ(nonce->size(), 32u);
  std::vector<base::Duration> seen;
  cfg->jitter = [&](base::Duration w) -> base::Result<base::Duration> {
    seen.push_back(w);
    return base::Duration();
  };
  // The window doubles from 0.5 s and reaches the 8 s cap at attempt 5 (0.5 s times 16). Attempt
  // 70 would shift by 69 bits, more than a 64-bit integer holds, and must still give 8 s.
  for (int n : {1, 2, 3, 4, 5, 70}) ASSERT_TRUE(cfg->backoff(n, base::Duration()).has_value());
  EXPECT_EQ(seen, (std::vector<base::Duration>{kMillisecond * 500, kSecond, kSecond * 2, kSecond * 4, kSecond * 8,
                                               kSecond * 8}));
  cfg->jitter = [](base::Duration) -> base::Result<base::Duration> { return std::unexpected(base::NewError("no entropy")); };
  auto failed = cfg->backoff(1, base::Duration());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "draw assignment retry jitter: no entropy");
  // The draw is random, so this checks its range over 50 draws and not its values.
  for (int i = 0; i < 50; ++i) {
    auto j = cryptoAssignmentJitter(kMillisecond * 500);
    ASSERT_TRUE(j.has_value());
    EXPECT_GE(*j, base::Duration());
    EXPECT_LT(*j, kMillisecond * 500);
  }
}

}  // namespace
}  // namespace sdk::zarn
