/*
 * Exercises opening a native runtime, and the runtime's later credential recovery, with the store,
 * the connection and the waiting all faked. The fixture installs its fakes for as long as a test
 * lives; they take scripted errors from its fields and write back what they were called with, so a
 * test sets fields, opens, then reads counters. All stores of one test share a single state
 * object, which is why close counts add up over several opens and are reset between table cases.
 * The last test needs no fixture: it tabulates how the three error predicates class the same
 * error.
 */
#include "connector/share/native_runtime.h"

#include <gtest/gtest.h>

#include <deque>

#include "connector/agentstate/log_capture_testing.h"
#include "connector/share/native_fakes_testing.h"
#include "sdk/relayknock/nativeudp/nativeudp.h"
#include "sdk/zarn/agent/binding.h"
#include "sdk/zarn/agent/recovery_boundary.h"
#include "sdk/zarn/agent/runtime_config.h"
#include "sdk/zarn/agentstate/state_fixture_testing.h"
#include "sdk/zarn/errors.h"
#include "sdk/zarn/knock.h"
#include "testsupport/fake_clock.h"

namespace connector::share {
namespace {

namespace zarn = sdk::zarn;

// The settings a list of options makes, as the runtime would apply them.
template <class Ptr>
zarn::nativeAgentRuntimeConfig applied(const std::vector<Ptr>& options) {
  zarn::nativeAgentRuntimeConfig cfg;
  for (const Ptr& o : options) {
    // A refused option fails the test without stopping it, so the caller still gets the settings
    // made by the other options.
    if (base::Error err = o->applyAgentRuntimeOption(cfg)) ADD_FAILURE() << err.Message();
  }
  return cfg;
}

// One open with every operation faked: the store state, what each call saw, and scripted results.
class OpenFixture : public ::testing::Test {
 protected:
  // The function that builds the operations runs at once, but its lambdas keep only the pointer to
  // the fixture and read the fields when called. A test can therefore change errors and
  // configuration between two opens without installing anything again.
  OpenFixture()
      : scope_([this] {
          // Only the operations an open or a credential recovery uses are filled in; the empty
          // ones keep whatever was installed before.
          nativeOperations ops;
          ops.openStore = [this](std::string_view dir, std::string_view agentID)
              -> base::Result<std::unique_ptr<nativeStateStore>> {
            // Recorded before the scripted error is looked at, so even a failed store open leaves
            // its arguments behind.
            openedWith = {std::string(dir), std::string(agentID)};
            if (openErr) return std::unexpected(openErr);
            // Each open owns a new store object over the shared state. Closing or losing the
            // runtime thus leaves the counters readable, and a second open sees the marker and
            // agent state the first one left.
            return std::make_unique<fakeStore>(store);
          };
          ops.connect = [this](const base::Context&, std::shared_ptr<zarn::AgentStateStore>,
                               const std::vector<zarn::AgentRuntimeRegistrationOptionPtr>& options)
              -> base::Result<zarn::nativeRuntimeResult> {
            zarn::nativeAgentRuntimeConfig cfg = applied(options);
            connects.push_back(cfg);
            // One operation serves both the warm open and the first registration, and the offline
            // flag tells them apart. In a test that falls through to registration, connects[0] is
            // the warm try and connects[1] the registration.
            base::Error err = cfg.offlineOpen ? warmErr : registerErr;
            if (err) return std::unexpected(err);
            // The fixture gets its own share of the binding, so a test can check what became of
            // the device key after the runtime has been closed or was never returned.
            return opened(&binding);
          };
          ops.refresh = [this](const base::Context&, const zarn::HubBootstrap&, std::shared_ptr<zarn::AgentStateStore>,
                               const std::vector<zarn::AgentRuntimeRefreshOptionPtr>&)
              -> base::Result<zarn::nativeRuntimeResult> {
            refreshes++;
            // Each call uses up one scripted result. A null entry, or a queue that has run out,
            // means success: one queued error makes the first refresh fail and the second succeed.
            if (!refreshErrs.empty()) {
              base::Error err = refreshErrs.front();
              refreshErrs.pop_front();
              if (err) return std::unexpected(err);
            }
            return opened(&binding);
          };
          ops.recoverCredential = [this](const base::Context& ctx, zarn::AgentCredentialRecoveryProvider provider,
                                         std::shared_ptr<zarn::AgentStateStore>,
                                         const std::vector<zarn::AgentRuntimeRecoveryOptionPtr>& options)
              -> base::Result<zarn::nativeRuntimeResult> {
            // Counted on entry, so an attempt whose provider yields no authority counts as well.
            recoveries++;
            recoveryOptions = applied(options);
            // Calls the provider it was handed, as the real operation would. What comes back has
            // passed through the engine's own handling, which is how the tests see trimming and
            // the refusal of a blank authority.
            base::Result<std::string> authority = provider(ctx);
            if (!authority) return std::unexpected(authority.error());
            recoveryAuthority = *authority;
            if (recoverErr) return std::unexpected(recoverErr);
            return opened(&binding);
          };
          ops.refreshSleep = [this](const base::Context& ctx, base::Duration d, base::Clock& c) {
            // The wait is recorded before the context is checked, so a cancelled wait still
            // appears in the list.
            sleeps.push_back(d);
            if (base::Error err = ctx.Err()) return err;
            // Moves the clock instead of sleeping, so that code reading the time afterwards finds
            // the wait over. The cast is unchecked and holds only while opens are given the
            // fixture's fake clock, as open() does.
            static_cast<testsupport::FakeClock&>(c).Advance(d);
            return base::Error();
          };
          return ops;
        }()) {
    cfg.StateDir = "/state";
    cfg.Hub = {"hub.zarn.test", 443, zarn::fixture::PublicKeyOf(9)};
    cfg.Hostname = "laptop";
    cfg.Version = "4.8.0";
    cfg.ClientBaseURL = "https://api.zarn.test";
    cfg.EnrollmentCredential = "enrol-secret";
  }

  base::Result<NativeRuntime> open(const base::Context& ctx = base::Background()) {
    return OpenNativeRuntime(ctx, cfg, clock);
  }

  testsupport::FakeClock clock;
  std::shared_ptr<fakeStoreState> store = std::make_shared<fakeStoreState>();
  NativeRuntimeConfig cfg;
  // Left null, each of these lets its operation succeed, so a test sets only the failures it
  // wants.
  base::Error openErr, warmErr, registerErr, recoverErr;
  std::deque<base::Error> refreshErrs;
  std::pair<std::string, std::string> openedWith;
  std::vector<zarn::nativeAgentRuntimeConfig> connects;
  zarn::nativeAgentRuntimeConfig recoveryOptions;
  std::string recoveryAuthority;
  std::vector<base::Duration> sleeps;
  int refreshes = 0;
  int recoveries = 0;
  std::shared_ptr<zarn::AgentRuntimeBinding> binding;

 private:
  // Must stay the last member. Members are destroyed in reverse order, so the previous operations
  // are back in place before the fields that the lambdas point to go away.
  scopedNativeOperations scope_;
};

TEST_F(OpenFixture, WarmOpenOwnsTheStoreUntilClosed) {
  cfg.AgentID = "  " + zarn::fixture::kAgentID + " ";
  base::Result<NativeRuntime> rt = open();
  ASSERT_TRUE(rt.has_value()) << rt.error().Message();
  EXPECT_EQ(rt->OpenKind, "warm");
  EXPECT_EQ(rt->AgentID, zarn::fixture::kAgentID);
  EXPECT_EQ(openedWith.second, zarn::fixture::kAgentID);  // trimmed before the store sees it
  // A warm open that succeeds makes one offline connection and never goes on to registration.
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_TRUE(connects[0].offlineOpen);
  EXPECT_EQ(connects[0].baseURL, "https://api.zarn.test");
  EXPECT_EQ(store->closes, 0);
  EXPECT_TRUE(rt->Handoff().has_value());

  EXPECT_FALSE(rt->Close());
  EXPECT_EQ(store->closes, 1);
  // The key is taken through the fixture's own share of the binding: closing destroys the key
  // itself, not merely the runtime's reference to it.
  EXPECT_TRUE(binding->TakeDeviceStaticPrivateKey().empty());
  EXPECT_FALSE(rt->Close());  // a second close does nothing
  EXPECT_EQ(store->closes, 1);
  ASSERT_FALSE(rt->Handoff().has_value());
  EXPECT_EQ(rt->Handoff().error().Message(), "native runtime is closed");
  EXPECT_EQ(rt->MarkServingHealthy().Message(), "native runtime is closed");
}

TEST_F(OpenFixture, FirstRegistrationOptions) {
  // The error carries both kinds: no state on disk, and settings that do not suffice without
  // registering. This is the combination that leads from the warm try to a first registration.
  warmErr = base::Errorf("%w: %w", zarn::ErrAgentStateNotFound, zarn::ErrInvalidRegisterConfig);
  // A case with wantErr set expects the open to fail, and its other expectations are not looked
  // at.
  struct Case {
    const char* name;
    std::string hostname;
    std::string requiredKind;
    std::string agentID;
    bool provider;
    std::string credential;
    std::string wantHost;
    std::set<std::string> wantKinds;
    std::string wantErr;
  } cases[] = {
      {"empty host name", "  ", "", "", false, "cred", "zarn-connector", {"bootstrap", "connector_bootstrap"}, ""},
      {"300-byte host name", std::string(300, 'h'), "bootstrap", "", false, "cred", std::string(255, 'h'),
       {"bootstrap"}, ""},
      {"provider preferred", "laptop", "connector_bootstrap", zarn::fixture::kAgentID, true, "cred", "laptop",
       {"connector_bootstrap"}, ""},
      {"no credential", "laptop", "", "", false, "", "", {},
       "open native runtime: enrollment credential is required for first registration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index into connects below counts from the start of the case, so the list must begin
    // empty each time. The previous case's runtime is already gone here, so its end cannot disturb
    // the close count either.
    connects.clear();
    store->closes = 0;
    cfg.Hostname = c.hostname;
    cfg.RequiredRegistrationKeyKind = c.requiredKind;
    cfg.AgentID = c.agentID;
    cfg.EnrollmentCredential = c.credential;
    // The configuration lives on from case to case, so a provider set by one case would otherwise
    // be preferred in the next.
    cfg.EnrollmentCredentialProvider = nullptr;
    if (c.provider) {
      cfg.EnrollmentCredentialProvider = [](const base::Context&, const zarn::AgentEnrollmentCredentialRequest&) {
        return base::Result<std::string>("from-provider");
      };
    }
    base::Result<NativeRuntime> rt = open();
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(rt.has_value());
      EXPECT_EQ(rt.error().Message(), c.wantErr);
      // The lack of a credential is noticed only after the store has been opened, so the failing
      // open has to close it.
      EXPECT_EQ(store->closes, 1);
      continue;
    }
    ASSERT_TRUE(rt.has_value()) << rt.error().Message();
    EXPECT_EQ(rt->OpenKind, "registration");
    ASSERT_EQ(connects.size(), 2u);
    const zarn::nativeAgentRuntimeConfig& reg = connects[1];
    EXPECT_FALSE(reg.offlineOpen);
    // A blank host name becomes a fixed default, and a long one is cut: 300 bytes come out as 255.
    EXPECT_EQ(reg.hostname, c.wantHost);
    EXPECT_EQ(reg.version, "4.8.0");
    // With no kind required, both are allowed; a required kind narrows the set to itself.
    EXPECT_EQ(reg.allowedKeyKinds, c.wantKinds);
    EXPECT_EQ(reg.agentID, c.agentID);
    EXPECT_EQ(reg.baseURL, "https://api.zarn.test");
    ASSERT_TRUE(reg.hub.has_value());
    EXPECT_EQ(reg.hub->Host, "hub.zarn.test");
    // The two ways to give a credential exclude each other. The provider case sets both, and only
    // the provider reaches the registration.
    EXPECT_EQ(static_cast<bool>(reg.enrollCredentialProvider), c.provider);
    EXPECT_EQ(reg.enrollCredential, c.provider ? "" : c.credential);
  }
}

TEST_F(OpenFixture, UnfinishedRegistrationResumesOnlyWithACredential) {
  // Unlike a missing state, this error alone does not settle whether to register; the stored agent
  // state decides. Pending activation is carried on with, a completed one is left as it is.
  warmErr = base::Error(zarn::ErrInvalidRegisterConfig);
  store->agentState->state = zarn::fixture::PendingActivation();
  base::Result<NativeRuntime> rt = open();
  ASSERT_TRUE(rt.has_value()) << rt.error().Message();
  EXPECT_EQ(rt->OpenKind, "registration");

  // A completed state that fails offline is not registered over.
  store->agentState->state = zarn::fixture::Completed();
  // The new open runs to its end before the result is assigned, so the first runtime still holds
  // its store meanwhile and gives it up only on being replaced. Both closes land in the same
  // counter.
  rt = open();
  ASSERT_FALSE(rt.has_value());
  EXPECT_TRUE(rt.error().SameAs(warmErr) || base::Is(rt.error(), zarn::ErrInvalidRegisterConfig));
  EXPECT_EQ(store->closes, 2);  // the first runtime's close, then the failed open's
}

TEST_F(OpenFixture, RefreshWaitsForTheNextAttempt) {
  const int64_t now = clock.Now().UnixMilli();
  // The marker asks for a refresh but not before 5000 ms from now, which must turn into a single
  // wait of 5 seconds before the first attempt.
  store->marker = RefreshMarker{.Version = 1, .Reason = "lease", .NextAttemptUnixMilli = now + 5000};
  // One failure that is worth retrying, after which the queue is empty: two refreshes, each
  // recorded in the store as an attempt.
  refreshErrs = {base::Error(zarn::ErrCellReassignmentInProgress)};
  store->markSucceededErr = base::NewError("disk full");  // only logged
  agentstate::LogCapture logs;
  base::Result<NativeRuntime> rt = open();
  ASSERT_TRUE(rt.has_value()) << rt.error().Message();
  EXPECT_EQ(rt->OpenKind, "refresh");
  EXPECT_EQ(refreshes, 2);
  EXPECT_EQ(store->attempts, 2);
  ASSERT_EQ(sleeps.size(), 1u);  // the marker reloaded after the failure had no later attempt
  EXPECT_EQ(sleeps[0], base::kSecond * 5);
  // The success was reported to the store once, and the store's refusal to record it does not cost
  // the caller an open runtime.
  EXPECT_EQ(store->succeeded, 1);
  EXPECT_EQ(logs.Messages(), std::vector<std::string>{
                                 "could not record successful assignment refresh handoff; continuing with persisted "
                                 "assignment"});
}

TEST_F(OpenFixture, CancelledRefreshWaitClosesTheStore) {
  // Even one millisecond ahead calls for a wait, and the wait is where the fake notices the
  // cancelled context.
  store->marker = RefreshMarker{.Version = 1, .Reason = "lease", .NextAttemptUnixMilli = clock.Now().UnixMilli() + 1};
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Result<NativeRuntime> rt = open(ctx);
  ASSERT_FALSE(rt.has_value());
  EXPECT_TRUE(base::Is(rt.error(), base::ErrCanceled));
  // Cancellation ends the open before any refresh is sent, yet the store, already open by then, is
  // still closed.
  EXPECT_EQ(refreshes, 0);
  EXPECT_EQ(store->closes, 1);
}

TEST_F(OpenFixture, SucceededRefreshOpensWarm) {
  // A marker with a success time means the refresh is done and only its record remains, so the
  // open tries the persisted assignment first.
  store->marker = RefreshMarker{.Version = 1, .Reason = "lease", .RefreshSucceededUnixMilli = 1};
  base::Result<NativeRuntime> rt = open();
  ASSERT_TRUE(rt.has_value()) << rt.error().Message();
  EXPECT_EQ(rt->OpenKind, "warm");
  EXPECT_EQ(refreshes, 0);

  // A permanent warm failure ends the open; a lease expiry refreshes.
  warmErr = base::Error(zarn::ErrAgentStateCorrupt);
  rt = open();
  ASSERT_FALSE(rt.has_value());
  EXPECT_TRUE(base::Is(rt.error(), zarn::ErrAgentStateCorrupt));
  EXPECT_EQ(refreshes, 0);
  // The success on record does not rule out another refresh: when the warm open finds the lease
  // expired, the assignment is refreshed again.
  warmErr = base::Error(zarn::ErrAssignmentLeaseExpired);
  rt = open();
  ASSERT_TRUE(rt.has_value()) << rt.error().Message();
  EXPECT_EQ(rt->OpenKind, "refresh");
}

TEST_F(OpenFixture, LeaseExpiryRecordsAMarkerAndRefreshes) {
  warmErr = base::Errorf("open: %w", zarn::ErrAssignmentLeaseExpired);
  base::Result<NativeRuntime> rt = open();
  ASSERT_TRUE(rt.has_value()) << rt.error().Message();
  EXPECT_EQ(rt->OpenKind, "refresh");
  // The recorded reason is the plain lease message, without the "open: " that the warm error put
  // before it.
  EXPECT_EQ(store->requested, std::vector<std::string>{"assigned NHP cell lease expired"});
  EXPECT_EQ(refreshes, 1);
}

TEST_F(OpenFixture, RefreshModes) {
  warmErr = base::Error(zarn::ErrAssignmentLeaseExpired);
  // The mode is trimmed and its case ignored, so " Auto " is accepted; leaving it out means auto.
  // Disabled is a valid mode that fails only because this warm open needs a refresh.
  struct Case {
    std::string mode;
    std::string wantErr;
  } cases[] = {
      {" Auto ", ""},
      {"", ""},
      {"DISABLED", "native assignment refresh is disabled while recovery is required: assigned NHP cell lease expired"},
      {"manual", "open native runtime: refresh mode \"manual\" must be auto or disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // An earlier case with refreshing on may leave a marker behind. Without the reset, the next
    // case would start from that marker instead of from the expired lease.
    store->marker.reset();
    store->closes = 0;
    cfg.RefreshMode = c.mode;
    base::Result<NativeRuntime> rt = open();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(rt.has_value()) << rt.error().Message();
      EXPECT_EQ(rt->refreshConfig().RefreshMode, "auto");
      continue;
    }
    ASSERT_FALSE(rt.has_value());
    EXPECT_EQ(rt.error().Message(), c.wantErr);
  }
  EXPECT_EQ(store->closes, 0);  // "manual" is refused before the store is opened
}

TEST_F(OpenFixture, RefusedBeforeTheStoreOpens) {
  // The state directory counts as empty when it holds only white space. The key kind gets no such
  // trimming: " bootstrap" with its leading space is refused just like an unknown kind.
  struct Case {
    std::string stateDir;
    std::string kind;
    std::string wantErr;
  } cases[] = {
      {" \t", "", "open native runtime: state directory is empty"},
      {"/state", " bootstrap",
       "zarn: invalid register config: required registration key kind must be bootstrap or connector_bootstrap"},
      {"/state", "agent",
       "zarn: invalid register config: required registration key kind must be bootstrap or connector_bootstrap"},
  };
  for (const Case& c : cases) {
    cfg.StateDir = c.stateDir;
    cfg.RequiredRegistrationKeyKind = c.kind;
    base::Result<NativeRuntime> rt = open();
    ASSERT_FALSE(rt.has_value());
    EXPECT_EQ(rt.error().Message(), c.wantErr);
  }
  // The store fake writes this pair as soon as it is called and nothing resets it between cases,
  // so an untouched value covers all three.
  EXPECT_EQ(openedWith.first, "");
}

TEST_F(OpenFixture, CorruptMarkerIsLoggedAndRemoved) {
  store->marker = RefreshMarker{.Version = 9};
  // The kind of the load error decides. An invalid marker is dropped and the open goes on warm,
  // since the marker holds nothing that cannot be done without.
  store->loadMarkerErr = base::Errorf("%w: bad json", agentstate::ErrInvalidRefreshMarker);
  agentstate::LogCapture logs;
  base::Result<NativeRuntime> rt = open();
  ASSERT_TRUE(rt.has_value()) << rt.error().Message();
  EXPECT_EQ(rt->OpenKind, "warm");
  EXPECT_EQ(store->clears, 1);
  EXPECT_FALSE(store->marker.has_value());
  EXPECT_EQ(logs.Messages(), std::vector<std::string>{"discarding corrupt non-secret assignment refresh state"});

  // Any other load failure, here a plain one, says nothing about the marker's content, so it ends
  // the open.
  store->loadMarkerErr = base::NewError("io");
  rt = open();
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().Message(), "load assignment refresh state: io");
}

TEST_F(OpenFixture, FailuresAfterABindingLeaveNoKey) {
  // In both cases the connection succeeds and a later check fails, so a live device key exists
  // that no caller will ever receive. The open itself has to destroy it and close the store.
  struct Case {
    const char* name;
    std::string agentID;
    base::Error continuity;
    std::string wantErr;
  } cases[] = {
      {"identity conflict", "agent-other", {},
       "configured agent identity \"agent-other\" conflicts with persisted identity \"agent-0123abcd\""},
      {"continuity lost", "", base::Error(zarn::ErrAgentStateNamespaceLost), "zarn: agent state namespace continuity lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->closes = 0;
    cfg.AgentID = c.agentID;
    store->continuityErr = c.continuity;
    base::Result<NativeRuntime> rt = open();
    ASSERT_FALSE(rt.has_value());
    EXPECT_EQ(rt.error().Message(), c.wantErr);
    ASSERT_TRUE(binding);
    EXPECT_TRUE(binding->TakeDeviceStaticPrivateKey().empty());
    EXPECT_EQ(store->closes, 1);
  }
}

TEST_F(OpenFixture, CredentialRecovery) {
  warmErr = base::Errorf("open: %w", zarn::ErrAssignmentIdentityRejected);
  cfg.AgentID = zarn::fixture::kAgentID;

  // Without a provider the open error stands.
  base::Result<NativeRuntime> rt = open();
  ASSERT_FALSE(rt.has_value());
  // The very same error object comes back, not a wrapped copy, and no recovery is counted.
  EXPECT_TRUE(rt.error().SameAs(warmErr));
  EXPECT_EQ(recoveries, 0);

  cfg.RecoveryCredentialProvider = [](const base::Context&) { return base::Result<std::string>("  api-key \n"); };
  rt = open();
  ASSERT_TRUE(rt.has_value()) << rt.error().Message();
  EXPECT_EQ(rt->OpenKind, "recovery");
  EXPECT_EQ(recoveryAuthority, "api-key");
  EXPECT_EQ(recoveryOptions.recoveryAgentID, zarn::fixture::kAgentID);
  EXPECT_EQ(recoveryOptions.baseURL, "https://api.zarn.test");
  // A recovery also brings a new assignment, so it is recorded as a succeeded refresh, as after a
  // plain refresh.
  EXPECT_EQ(store->succeeded, 1);

  // The authority is blank once trimmed, so the recovery is started but fails inside the provider.
  cfg.RecoveryCredentialProvider = [](const base::Context&) { return base::Result<std::string>(" "); };
  // Closed by hand before the counter is reset. Otherwise replacing the old runtime below would
  // add its close, and the count of 1 would no longer stand for the failed open alone.
  ASSERT_FALSE(rt->Close());
  store->closes = 0;
  rt = open();
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().Message(), "recover native credential: native credential recovery authority is empty");
  EXPECT_EQ(store->closes, 1);
}

TEST_F(OpenFixture, DeviceAuthorizationRecoveryIsSpentOnce) {
  RecoveryCredentialProvider provider = [](const base::Context&) { return base::Result<std::string>("api-key"); };
  base::Result<NativeRuntime> rt = open();
  ASSERT_TRUE(rt.has_value()) << rt.error().Message();
  const base::Context ctx = base::Background();

  // Only a warm runtime, a 401 and "api_key_invalid" qualify.
  base::Error bare = rt->RecoverCredentialAfterDeviceAuthorizationFailure(ctx, 403, "api_key_invalid", provider);
  EXPECT_EQ(bare.Message(), "native device authorization recovery is not allowed");
  bare = rt->RecoverCredentialAfterDeviceAuthorizationFailure(ctx, 401, "api_key_revoked", provider);
  EXPECT_EQ(bare.Message(), "native device authorization recovery is not allowed");
  EXPECT_EQ(recoveries, 0);

  // A recovery that fails after it has begun uses up the attempt. The runtime stays warm, so the
  // next call is turned away by the spent attempt alone, and the count stays at 1.
  recoverErr = base::NewError("hub refused");
  base::Error failed = rt->RecoverCredentialAfterDeviceAuthorizationFailure(ctx, 401, "api_key_invalid", provider);
  EXPECT_EQ(failed.Message(), "recover native credential after device authorization rejection: hub refused");
  recoverErr = {};
  base::Error again = rt->RecoverCredentialAfterDeviceAuthorizationFailure(ctx, 401, "api_key_invalid", provider);
  EXPECT_TRUE(base::Is(again, ErrNativeDeviceAuthorizationRecoveryNotAllowed));
  EXPECT_EQ(again.Message(), "native device authorization recovery is not allowed: recovery was already attempted");
  EXPECT_EQ(recoveries, 1);

  // A fresh warm runtime recovers in place; afterwards it is a recovery runtime.
  ASSERT_FALSE(rt->Close());
  rt = open();
  ASSERT_TRUE(rt.has_value());
  // Keeps the old binding alive past its replacement, to show that the recovery destroyed its key
  // instead of just dropping it.
  std::shared_ptr<zarn::AgentRuntimeBinding> before = rt->Binding;
  EXPECT_FALSE(rt->RecoverCredentialAfterDeviceAuthorizationFailure(ctx, 401, "api_key_invalid", provider));
  EXPECT_EQ(rt->OpenKind, "recovery");
  EXPECT_NE(rt->Binding, before);
  EXPECT_TRUE(before->TakeDeviceStaticPrivateKey().empty());
  // The runtime now counts as recovered, and the message lacks the "already attempted" ending: the
  // open kind is looked at before the spent attempt.
  EXPECT_EQ(rt->RecoverCredentialAfterDeviceAuthorizationFailure(ctx, 401, "api_key_invalid", provider).Message(),
            "native device authorization recovery is not allowed");
  EXPECT_TRUE(rt->Handoff().has_value());  // the store stayed
  ASSERT_FALSE(rt->Close());
  // The kind is still recovery here, yet the message names the closed runtime, so that check comes
  // before the one on the kind.
  EXPECT_EQ(rt->RecoverCredentialAfterDeviceAuthorizationFailure(ctx, 401, "api_key_invalid", provider).Message(),
            "native device authorization recovery is not allowed: native runtime is closed");
}

TEST(NativeOpenErrorClassTest, Predicates) {
  namespace udp = sdk::relayknock::nativeudp;
  // Builds the error that asks for recovery, with a chosen cause. The cause matters: the bare
  // sentinel lets recovery authority be spent, while the same sentinel wrapped in more text, or no
  // cause at all, does not.
  auto recoveryRequired = [](base::Error cause) {
    auto e = std::make_shared<zarn::NativeCredentialRecoveryRequiredError>();
    e->AgentID = "a";
    e->Cause = std::move(cause);
    return base::Error(e);
  };
  // The three flags answer in this order: may recovery authority be spent, should refresh retries
  // stop, is opening again pointless. The last two differ for unknown errors: "boom" stops the
  // refresh retries but leaves a new open worth trying.
  struct Case {
    const char* name;
    base::Error err;
    bool mayConsume, permanentRefresh, permanentOpen;
  } cases[] = {
      {"none", {}, false, false, false},
      {"identity rejected", base::Errorf("x: %w", zarn::ErrAssignmentIdentityRejected), true, true, true},
      {"recovery required exactly", recoveryRequired(zarn::ErrAgentCredentialRecoveryRequired), true, true, true},
      {"recovery required wrapped",
       recoveryRequired(base::Errorf("%w: x", zarn::ErrAgentCredentialRecoveryRequired)), false, true, true},
      {"credential missing", recoveryRequired({}), false, true, true},
      {"corrupt state also identity rejected",
       base::Join({base::Error(zarn::ErrAgentStateCorrupt), base::Error(zarn::ErrAssignmentIdentityRejected)}), false,
       true, true},
      {"recovered, refresh owed", base::Error(zarn::ErrCredentialRecoveredRefreshAssignment), false, true, false},
      {"reassignment", base::Error(zarn::ErrCellReassignmentInProgress), false, false, false},
      {"rate limited", base::Error(zarn::ErrAssignmentRateLimited), false, false, false},
      {"no reply", base::Errorf("%w: %w", udp::ErrUDPExchangeFailed, udp::ErrNoReplyBeforeDeadline), false, false,
       false},
      {"dns", base::Error(udp::ErrEndpointDNSResolution), false, false, false},
      {"key wrapper", base::Error(zarn::ErrAgentStateKeyWrapper), false, false, false},
      {"path error", base::MakePathError("open", "/s/x", ENOENT), false, false, false},
      {"permission", base::MakePathError("open", "/s/x", EACCES), false, true, false},
      {"plain", base::NewError("boom"), false, true, false},
      {"server deny", base::Errorf("knock: %w", zarn::NewServerDenyError("52001")), false, true, true},
      {"token consumed", base::Error(zarn::ErrEnrollmentTokenConsumed), false, true, true},
      {"registration disabled (hub)", base::Error(zarn::ErrAssignmentRegistrationDisabled), false, true, true},
      {"registration disabled (cell)", base::Error(zarn::ErrAgentRegistrationDisabled), false, true, true},
      {"insecure state", base::Error(zarn::ErrInsecureAgentState), false, true, true},
      {"horizon expired", base::Error(zarn::ErrCredentialRecoveryHorizonExpired), false, true, true},
      {"state not found", base::Error(zarn::ErrAgentStateNotFound), false, true, false},
  };
  // Across the table the answers nest: whatever may spend recovery authority is permanent for an
  // open, and whatever is permanent for an open also stops a refresh. Corrupt state joined with a
  // rejected identity shows that corruption wins, so no authority is spent on it. Among path
  // errors, a missing file is retried during a refresh and a denied permission is not.
  for (const Case& c : cases) {
    EXPECT_EQ(mayConsumeNativeRecoveryAuthority(c.err), c.mayConsume) << c.name;
    EXPECT_EQ(permanentRefreshError(c.err), c.permanentRefresh) << c.name;
    EXPECT_EQ(IsPermanentNativeOpenError(c.err), c.permanentOpen) << c.name;
  }
}

}  // namespace
}  // namespace connector::share
