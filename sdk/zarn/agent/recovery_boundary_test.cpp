/*
 * Checks recovery boundaries and their errors on a fake clock that moves when a test advances it.
 * Fixture states supply pending records whose deadlines the boundaries take over, and the tests
 * place the clock just before, at or after those deadlines. The context tests follow one order:
 * open a bounded context, wait for a sleeper on the clock, advance, wait for Done, then look at
 * the errors. Expected messages are compared in full, so rewording one in the library breaks a
 * test here.
 */
#include "sdk/zarn/agent/recovery_boundary.h"

#include <gtest/gtest.h>

#include "sdk/udpfence/udpfence.h"
#include "sdk/zarn/agent/runtime.h"
#include "sdk/zarn/agentstate/state_fixture_testing.h"
#include "sdk/zarn/errors.h"
#include "testsupport/fake_clock.h"

namespace sdk::zarn {
namespace {

using fixture::At;
using fixture::kTicketExpiry;
// The registration horizon lies 90 days, 7,776,000 seconds, after the ticket's expiry. The expiry
// message below prints it as 2027-04-15T08:00:00Z, so the ticket ends on 2027-01-15 at 08:00.
constexpr int64_t kHorizon = kTicketExpiry + 90 * 86400;

TEST(AgentRecoveryBoundaryTest, PhaseAndRefusals) {
  testsupport::FakeClock clock(base::Time::FromUnix(kTicketExpiry, 0));
  AgentState both = fixture::PendingActivation();
  // With both records pending, the activation must decide the phase; a state holding one of them
  // would not show the preference.
  both.PendingCompletion = fixture::PendingCompletion().PendingCompletion;
  auto b = newAgentRecoveryBoundary(&both, &clock);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ((*b)->phase(), "activation");

  AgentState identity = fixture::Identity();
  EXPECT_EQ(newAgentRecoveryBoundary(&identity, &clock).error().Message(),
            "zarn: agent state is present but unreadable or corrupt: recovery boundary requires pending state");
  AgentState completion = fixture::PendingCompletion();
  // A missing clock comes back as a configuration error, although the state itself is fit for a
  // boundary.
  EXPECT_EQ(newAgentRecoveryBoundary(&completion, nullptr).error().Message(),
            "zarn: invalid register config: recovery clock is nil");

  AgentState legacy = fixture::PendingCompletion();
  legacy.SchemaVersion = 5;
  // Both recovery times are cleared, as in a version 5 record. The empty horizon must lead to the
  // migration error and not be taken for one that has already passed.
  legacy.PendingCompletion->RecoveryAnchorTicketExpiresAt = {};
  legacy.PendingCompletion->RecoveryExpiresAt = {};
  base::Error migrate = newAgentRecoveryBoundary(&legacy, &clock).error();
  EXPECT_TRUE(base::Is(migrate, ErrAgentRegistrationRecoveryMigrationRequired));
  EXPECT_EQ(migrate.Message(),
            "zarn: agent registration recovery migration required: legacy completion state at schema version 5 has no "
            "authenticated recovery anchor; preserve it and use explicit NHP-native credential recovery or "
            "reprovisioning");

  // The clock stands exactly on the horizon, which already counts as expired: the last valid
  // instant is one nanosecond earlier.
  testsupport::FakeClock late(base::Time::FromUnix(kHorizon, 0));
  base::Error expired = newAgentRecoveryBoundary(&completion, &late).error();
  EXPECT_EQ(expired.Message(),
            "zarn: agent registration recovery horizon expired: completion recovery expired at 2027-04-15T08:00:00Z; "
            "persisted state was preserved, so use explicit NHP-native credential recovery or reprovisioning");
}

TEST(AgentRecoveryBoundaryTest, ExpiryLatches) {
  testsupport::FakeClock clock(base::Time::FromUnix(kTicketExpiry, 0));
  AgentState state = fixture::PendingCompletion();
  auto b = newAgentRecoveryBoundary(&state, &clock).value();
  const base::Time deadline = base::Time::FromUnix(kHorizon, 0);
  EXPECT_FALSE(b->checkAt(deadline.Add(-base::kNanosecond)));
  // A zero time is a clock fault, not an expiry, so it must not set the latch. This has to run
  // before the deadline is reached, since afterwards the flag would be set anyway.
  EXPECT_TRUE(base::Is(b->checkAt(base::Time()), ErrInvalidRegisterConfig));
  EXPECT_FALSE(b->expired());
  EXPECT_TRUE(base::Is(b->checkAt(deadline), ErrAgentRegistrationRecoveryHorizonExpired));
  EXPECT_TRUE(base::Is(b->checkAt(deadline.Add(-base::kHour)), ErrAgentRegistrationRecoveryHorizonExpired));
  // The fake clock still shows the ticket's expiry, 90 days before the deadline, so this failure
  // can come from the latch alone.
  EXPECT_TRUE(base::Is(b->check(), ErrAgentRegistrationRecoveryHorizonExpired));
}

TEST(AgentRecoveryBoundaryTest, BoundedContextFenceAndErrorMapping) {
  const base::Time start = base::Time::FromUnix(kHorizon, 0).Add(-base::kMinute);
  testsupport::FakeClock clock(start);
  AgentState state = fixture::PendingActivation();
  auto [parent, cancelParent] = base::WithCancel(base::Background());
  auto step = boundedRecovery(parent, &state, &clock);
  ASSERT_TRUE(step.has_value()) << step.error().Message();
  EXPECT_FALSE(udpfence::Check(step->ctx));
  // The same error is mapped before and after the horizon. It wraps a deadline error each time, so
  // the different results come from the contexts and not from the error's kind.
  base::Error timeout = base::Errorf("udp: %w", base::ErrDeadlineExceeded);
  // While the horizon lasts an error passes unchanged.
  EXPECT_TRUE(step->boundary->mapError(parent, step->ctx, timeout).SameAs(timeout));

  // The bounded context has to be waiting on the fake clock before the minute passes; the advance
  // then lands exactly on the horizon.
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(base::kMinute);
  step->ctx.Done().Wait();
  EXPECT_TRUE(base::Is(step->ctx.Err(), base::ErrDeadlineExceeded));
  // The fence finds the boundary's check through the context, so it reports the typed expiry
  // instead of a plain deadline error.
  EXPECT_TRUE(base::Is(udpfence::Check(step->ctx), ErrAgentRegistrationRecoveryHorizonExpired));
  base::Error mapped = step->boundary->mapError(parent, step->ctx, timeout);
  const auto* e = base::As<AgentRecoveryExpiredError>(mapped);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Phase, "activation");
  // A failed save keeps its own identity even after the horizon; mapping it to expiry would hide
  // that state was not persisted.
  base::Error persistence = base::Errorf("%w: save", ErrAgentBindingPersistence);
  EXPECT_TRUE(step->boundary->mapError(parent, step->ctx, persistence).SameAs(persistence));
  // The caller's own end wins over the horizon.
  cancelParent();
  EXPECT_TRUE(base::Is(step->boundary->mapError(parent, step->ctx, timeout), base::ErrCanceled));
  // Success stays success, although both the caller's context and the bounded one have ended by
  // now.
  EXPECT_FALSE(step->boundary->mapError(parent, step->ctx, base::Error()));
  step->cancel();
}

TEST(CredentialRecoveryBoundaryTest, LivenessAndMapping) {
  AgentState state = fixture::CredentialRecovery();
  const PendingAgentCredentialRecovery& candidate = *state.PendingCredentialRecovery;
  // The clock is set to the candidate's own horizon, so the liveness check is tested at its exact
  // limit.
  testsupport::FakeClock atHorizon(candidate.RecoveryExpiresAt.Instant);
  base::Error expired = requireCredentialRecoveryLive(&candidate, atHorizon);
  ASSERT_NE(base::As<CredentialRecoveryExpiredError>(expired), nullptr);
  EXPECT_EQ(expired.Message(),
            "zarn: credential recovery horizon expired at 2027-04-15T08:15:00Z; persisted candidate was preserved");
  EXPECT_EQ(requireCredentialRecoveryLive(nullptr, atHorizon).Message(),
            "zarn: agent state is present but unreadable or corrupt: pending credential recovery is missing");
  EXPECT_EQ(requireCredentialRecoveryIssueLive(nullptr, atHorizon).Message(),
            "zarn: agent state is present but unreadable or corrupt: pending credential recovery Hub issue is missing");
  // Liveness is checked first, so no step is returned and there is no context to cancel.
  EXPECT_FALSE(credentialRecoveryBoundary(base::Background(), &candidate, atHorizon).has_value());

  testsupport::FakeClock clock(base::Time::FromUnix(kTicketExpiry, 0));
  PendingAgentCredentialRecoveryIssue intent = fixture::Issue(state);
  auto step = credentialRecoveryIssueBoundary(base::Background(), &intent, clock);
  ASSERT_TRUE(step.has_value()) << step.error().Message();
  base::Error refused(std::make_shared<CredentialRecoveryError>("52301", "issue", base::Duration(),
                                                                ErrRecoveryCredentialRejected));
  EXPECT_EQ(refused.Message(), "zarn: credential recovery issue error 52301");
  ASSERT_TRUE(clock.BlockUntil(1));
  // Ten minutes are enough to reach the intent's cutoff, which ends the step's context.
  clock.Advance(base::kMinute * 10);
  step->ctx.Done().Wait();
  // A refusal of the credential passes through after the cutoff, while the plain read timeout
  // below becomes the horizon error.
  EXPECT_TRUE(step->boundary->mapError(base::Background(), step->ctx, refused).SameAs(refused));
  base::Error other = step->boundary->mapError(base::Background(), step->ctx, base::NewError("read timeout"));
  EXPECT_TRUE(base::Is(other, ErrCredentialRecoveryHorizonExpired));
  step->cancel();

  // A zero deadline means the boundary has no horizon, and it is refused as corrupt state.
  auto invalid = boundedCredentialRecovery(base::Background(), base::Time(), clock);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Message(),
            "zarn: agent state is present but unreadable or corrupt: credential recovery boundary is invalid");
}

TEST(CredentialRecoveryBoundaryTest, PersistenceContextIgnoresTheCaller) {
  testsupport::FakeClock clock;
  auto [parent, cancel] = base::WithCancel(base::Background());
  // The parent is cancelled before the save context is made, so an inherited cancellation would
  // show at once in the next check.
  cancel();
  boundedContext save = credentialRecoveryPersistenceContext(parent, clock);
  EXPECT_FALSE(save.ctx.Err());
  ASSERT_TRUE(clock.BlockUntil(1));
  // Exactly kRecoveryPersistenceTimeout: the save ignores its caller but still has a limit of its
  // own.
  clock.Advance(base::kSecond * 10);
  save.ctx.Done().Wait();
  EXPECT_TRUE(base::Is(save.ctx.Err(), base::ErrDeadlineExceeded));
  save.cancel();
}

TEST(RecoveryErrorsTest, TextsAndKinds) {
  CredentialRecoveryRetryRequiredError retry;
  retry.Phase = "issue";
  retry.Attempts = 4;
  retry.Elapsed = base::kSecond * 30;
  retry.Last = base::NewError("silence");
  EXPECT_EQ(retry.Message(),
            "zarn: credential recovery issue retry budget exhausted after 4 attempts over 30s; resume the persisted "
            "recovery episode: silence");
  // One error answers to two kinds, so callers that handle binding persistence in general also
  // catch the failed candidate save.
  base::Error persistence(std::make_shared<CredentialRecoveryCandidatePersistenceError>());
  EXPECT_TRUE(base::Is(persistence, ErrAgentBindingPersistence));
  EXPECT_TRUE(base::Is(persistence, ErrCredentialRecoveryCandidatePersistence));
  // Without an agent ID the message leaves out the agent part instead of printing empty quotes.
  CredentialRecoveredAssignmentRefreshRequiredError refresh;
  EXPECT_EQ(refresh.Message(),
            "zarn: credential recovered; assignment refresh required; call RefreshAgentRuntime before using the runtime");
  refresh.AgentID = "agent-1";
  EXPECT_EQ(refresh.Message(),
            "zarn: credential recovered; assignment refresh required for agent \"agent-1\"; call RefreshAgentRuntime "
            "before using the runtime");
}

}  // namespace
}  // namespace sdk::zarn
