/*
 * Drives the share manager against a fake registry, factory and runner and checks what it asks of
 * them: which shares form a group, which route sets it pushes, how long failures back off and when
 * a share is turned off for good. A test puts shares in the registry and starts Run through the
 * harness, then changes the registry, fires the events in the runner's config, ends the runner or
 * moves the clock, and waits for the effect. Unless the harness is made with kOnTestThread, tasks
 * run beside the test, so results are polled for. When the harness goes out of scope it stops a
 * manager still running and fails the test if a timer stays on the clock.
 */
#include "apps/cli/connector/daemon/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "apps/cli/connector/daemon/ipc.h"
#include "apps/cli/connector/daemon/manager_fakes_testing.h"
#include "apps/cli/connector/daemon/runtime.h"
#include "connector/share/runner.h"
#include "connector/share/session.h"
#include "sdk/zarn/knock.h"
#include "testsupport/temp_dir.h"

namespace cli::local::daemon {
namespace {

using namespace testing;  // NOLINT
using H = Harness<Manager>;

// Keeps the order of the set, so comparing the result checks the order of the routes as well as
// which ones are there.
std::vector<std::string> routeIDs(const std::vector<connector::share::LocalHTTPRoute>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes) out.push_back(r.RouteID);
  return out;
}

// The status document the manager writes from its own maps is the one of its two readings.
void expectStatusOfReadings(Manager& m) {
  // Running and Diagnostics are read here and the manager encodes its maps afterwards, so call
  // this only when nothing is changing them; a transition in between would make the two documents
  // differ.
  IPCStatus s{.JobVersion = "6/4.8.0", .Pid = 42, .Running = m.Running(), .Resources = m.Diagnostics()};
  EXPECT_EQ(encodeIPCStatusOf("6/4.8.0", 42, m), encodeIPCStatus(s));
}

// How long after its last transition a diagnostic's next retry is.
base::Duration retryIn(const ResourceDiagnostic& d) {
  // A diagnostic with no retry planned gives zero, which no expected back-off equals. Both times
  // come from the manager, so a transition at T with its retry at T+4s gives exactly four seconds
  // however late the test looks.
  return d.NextRetryAt ? d.NextRetryAt->Sub(d.LastTransition) : base::Duration();
}

// Share i of n, numbered with four digits; its resource ID counts down, so that resource order
// and route-ID order disagree.
state::LocalShare numberedShare(int i, int n) {
  state::LocalShare s = testShare(i);
  s.CRID = base::Sprintf("crid-%04d", i);
  // With n = 2001, share 1 gets res-2001, share 2001 gets res-0001 and share 2002 gets res-0000.
  // The fixed width makes string order the same as number order, which testShare's two digits
  // would not do past 99.
  s.ResourceID = base::Sprintf("res-%04d", n + 1 - i);
  s.ConnectorID = base::Sprintf("conn-%04d", i);
  s.ConnectorRoutingID = base::Sprintf("route-%04d", i);
  return s;
}

// A held-back share differs from one that is waiting to retry: it is failed, has no attempt count
// and no next time, and is missing from Running. A withheld Unix origin has the same local_state
// category but is retrying on a schedule.
void expectHeldBack(Manager& m, const std::string& resourceID) {
  ResourceDiagnostic d = diagOf(m, resourceID);
  EXPECT_EQ(d.State, "failed") << resourceID;
  EXPECT_EQ(d.FailureCategory, "local_state") << resourceID;
  EXPECT_EQ(d.RetryAttempt, 0) << resourceID;
  EXPECT_FALSE(d.NextRetryAt) << resourceID;
  EXPECT_FALSE(m.Running().contains(resourceID)) << resourceID;
}

// The argument counts failures: 0 and 1 both give one second, then the delay doubles up to its
// cap. The sixth failure would give 32 seconds but is cut to 30, and for refusals the tenth would
// give 512 but is cut to 300. The count of 1000 checks that the cap holds where plain doubling
// would overflow.
TEST(ShareManagerTest, RetryDelays) {
  const int64_t secs[] = {1, 1, 2, 4, 8, 16, 30, 30};
  for (int64_t n = 0; n < 8; ++n) EXPECT_EQ(daemonRetryDelay(n), base::kSecond * secs[n]) << n;
  const int64_t refusal[] = {1, 1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (int64_t n = 0; n < 12; ++n) EXPECT_EQ(refusalRetryDelay(n), base::kSecond * refusal[n]) << n;
  EXPECT_EQ(refusalRetryDelay(1000), base::kSecond * 300);
}

TEST(ShareManagerTest, ShareRouteAndOverlayCopy) {
  state::LocalShare s = testShare(3);
  s.LocalSocketPath = "/run/app.sock";
  // The entry for conn-09 has no headers and the copy drops it, which leaves one. Overlays are
  // looked up by connector ID, the same value that becomes the route ID.
  Overlay o = cloneOverlay({{"conn-03", {{"X-A", "1"}}}, {"conn-09", {}}});
  EXPECT_EQ(o.size(), 1u);
  connector::share::LocalHTTPRoute r = shareRoute(s, o);
  EXPECT_EQ(r.RouteID, "conn-03");
  EXPECT_EQ(r.ResourcePublicKey, "res-03");
  EXPECT_EQ(r.ConnectorRoutingID, "route-03");
  EXPECT_EQ(r.LocalPort, 8003);
  EXPECT_EQ(r.LocalSocketPath, "/run/app.sock");
  EXPECT_EQ(r.RequestHeaders, (std::map<std::string, std::string>{{"X-A", "1"}}));
  EXPECT_TRUE(shareRoute(testShare(4), o).RequestHeaders.empty());
}

TEST(ShareManagerTest, NoDesiredShareStopsTheRunnerAndAsksNoFactory) {
  H h;
  state::LocalShare off = testShare(1);
  off.DesiredState = "off";
  h.registry->put(off);
  h.run();
  ASSERT_TRUE(Eventually([&] { return h.registry->lists == 1; }));
  EXPECT_EQ(h.factory->asked(), 0u);

  h.registry->put(testShare(1));
  h.registry->put(testShare(2));
  h.m->Trigger();
  // The factory counts a runner before its Run starts, so the test waits for running too before it
  // reads the manager's maps.
  ASSERT_TRUE(Eventually([&] { return h.factory->built() == 1 && h.factory->runner(0)->running; }));
  auto r = h.factory->runner(0);
  // The group goes under the resource ID of its representative, here the first share by resource
  // ID.
  EXPECT_EQ(r->cfg.ResourceID, "res-01");
  EXPECT_EQ(r->cfg.KnockResourceID, "knock-a");
  EXPECT_EQ(routeIDs(r->cfg.Routes), (std::vector<std::string>{"conn-01", "conn-02"}));
  EXPECT_EQ(h.m->Running(),
            (std::map<std::string, std::string>{{"res-01", "crid-01"}, {"res-02", "crid-02"}}));
  EXPECT_EQ(diagOf(*h.m, "res-01").State, "starting");
  expectStatusOfReadings(*h.m);

  h.registry->remove("res-01");
  off = testShare(2);
  off.DesiredState = "off";
  h.registry->put(off);
  h.m->Trigger();
  ASSERT_TRUE(Eventually([&] { return r->finished.load(); }));
  // The fake sets finished inside its own Run, before the manager can see that Run return, so the
  // emptied maps need a wait of their own.
  ASSERT_TRUE(Eventually([&] { return h.m->Running().empty() && h.m->Diagnostics().empty(); }));
  // One request over the whole test: neither the pass without a desired share nor the one that
  // emptied the group asked for a runner.
  EXPECT_EQ(h.factory->asked(), 1u);
  expectStatusOfReadings(*h.m);
  EXPECT_TRUE(base::Is(h.stop(), base::ErrCanceled));
}

TEST(ShareManagerTest, TriggersCoalesce) {
  H h(kOnTestThread);
  h.registry->put(testShare(1));
  h.m->DeferFirstReconcile = true;
  h.m->Trigger();
  h.m->Trigger();
  h.m->Trigger();
  h.run();
  ASSERT_TRUE(h.idle->RunUntilIdle());
  EXPECT_EQ(h.factory->built(), 1u);
  // The three triggers were one token, taken by the deferred first reconcile.
  EXPECT_EQ(h.registry->lists, 1);
  // Setting an overlay wakes the manager even when the overlay is empty, which accounts for the
  // second listing.
  h.m->SetOverlay({});
  ASSERT_TRUE(h.idle->RunUntilIdle());
  EXPECT_EQ(h.registry->lists, 2);
}

TEST(ShareManagerTest, DeferredFirstReconcileRunsAfterItsBound) {
  H h(kOnTestThread);
  h.registry->put(testShare(1));
  h.m->DeferFirstReconcile = true;
  h.run();
  // One nanosecond short of the thirty-second bound nothing has been listed; the next nanosecond
  // reaches it. There is no trigger here, so the bound alone starts the pass.
  ASSERT_TRUE(h.idle->RunFor(base::kSecond * 30 - base::kNanosecond));
  EXPECT_EQ(h.registry->lists, 0);
  ASSERT_TRUE(h.idle->RunFor(base::kNanosecond));
  EXPECT_EQ(h.factory->built(), 1u);
  EXPECT_EQ(h.registry->lists, 1);
}

TEST(ShareManagerTest, EpochRiseRestartsAnUnchangedRouteOnce) {
  H h;
  for (int i = 1; i <= 3; ++i) h.registry->put(testShare(i, 5));
  h.run();
  ASSERT_TRUE(Eventually([&] { return h.factory->built() == 1; }));
  auto r = h.factory->runner(0);

  // res-01 rises with the same route: one restart. res-02 rises while its port changes: pushed,
  // never restarted.
  h.registry->put(testShare(1, 6));
  state::LocalShare moved = testShare(2, 6);
  moved.LocalPort = 9002;
  h.registry->put(moved);
  // The fake runner takes one queued error for each restart, so the first restart fails and the
  // second succeeds.
  r->restartErrs.push_back(base::NewError("not now"));
  h.m->Trigger();
  ASSERT_TRUE(Eventually([&] { return r->restartIDs().size() == 1 && r->pushCount() == 1; }));
  EXPECT_EQ(r->restartIDs(), std::vector<std::string>{"conn-01"});
  // Index 1 is conn-02, because the pushed set follows resource order.
  EXPECT_EQ(r->lastPush()[1].LocalPort, 9002);

  // The failed restart is tried again a second later (the epoch was not committed).
  h.advance(base::kSecond);
  ASSERT_TRUE(Eventually([&] { return r->restartIDs().size() == 2; }));
  EXPECT_EQ(r->restartIDs()[1], "conn-01");

  // Committed: further passes push but restart nothing.
  ASSERT_TRUE(Eventually([&] { return r->pushCount() == 2; }));
  h.m->Trigger();
  ASSERT_TRUE(Eventually([&] { return r->pushCount() == 3; }));
  EXPECT_EQ(r->restartIDs().size(), 2u);
}

TEST(ShareManagerTest, OverlayChangeIsOnePushWithoutRestartAndKeepsBackoff) {
  H h;
  auto r = h.runShares(2);
  r->cfg.Events.OnRouteFailed("conn-02", base::Error(connector::share::ErrResourceUnavailable));
  h.m->Trigger();
  ASSERT_TRUE(Eventually([&] { return r->pushCount() == 1; }));
  EXPECT_EQ(routeIDs(r->lastPush()), std::vector<std::string>{"conn-01"});

  // The overlay names both routes, but the clock has not moved since conn-02 was refused, so its
  // back-off still holds and the push carries conn-01 alone. A push that cleared the back-off
  // would bring conn-02 back here.
  h.m->SetOverlay({{"conn-01", {{"X-Tenant", "a"}}}, {"conn-02", {{"X-Tenant", "b"}}}});
  ASSERT_TRUE(Eventually([&] { return r->pushCount() == 2; }));
  auto pushed = r->lastPush();
  ASSERT_EQ(routeIDs(pushed), std::vector<std::string>{"conn-01"});
  EXPECT_EQ(pushed[0].RequestHeaders.at("X-Tenant"), "a");
  EXPECT_TRUE(r->restartIDs().empty());
  EXPECT_EQ(diagOf(*h.m, "res-02").FailureCategory, "platform_denied");
}

TEST(ShareManagerTest, UnixOriginOutsideAnOwnerOnlyDirectoryIsWithheldAndRechecked) {
  testsupport::TempDir dir;
  const std::string loose = dir.Join("loose");
  ASSERT_EQ(mkdir(loose.c_str(), 0750), 0);
  // The mode given to mkdir is cut down by the umask; chmod sets the group bits whatever the umask
  // is, and those bits are what make the directory unacceptable.
  ASSERT_EQ(chmod(loose.c_str(), 0750), 0);
  H h;
  state::LocalShare unix = testShare(1);
  unix.LocalIP.clear();
  unix.LocalPort = 0;
  unix.LocalSocketPath = loose + "/app.sock";
  h.registry->put(unix);
  h.registry->put(testShare(2));
  h.run();
  ASSERT_TRUE(Eventually([&] { return h.factory->built() == 1; }));
  auto r = h.factory->runner(0);
  // The withheld share cannot represent the group, so res-02 does, although res-01 sorts first.
  EXPECT_EQ(r->cfg.ResourceID, "res-02");
  EXPECT_EQ(routeIDs(r->cfg.Routes), std::vector<std::string>{"conn-02"});

  const int64_t want[] = {1, 2, 4, 8, 16, 30, 30};
  for (int attempt = 1; attempt <= 7; ++attempt) {
    ResourceDiagnostic d;
    ASSERT_TRUE(Eventually([&] {
      d = diagOf(*h.m, "res-01");
      return d.RetryAttempt == attempt;
    })) << attempt;
    EXPECT_EQ(d.State, "retrying");
    EXPECT_EQ(d.FailureCategory, "local_state");
    EXPECT_EQ(d.FailureCode, "");
    EXPECT_EQ(retryIn(d), base::kSecond * want[attempt - 1]);
    // The clock stays put after the seventh attempt: the directory has to be made owner-only
    // before the last thirty-second check comes due.
    if (attempt < 7) h.advance(base::kSecond * want[attempt - 1]);
  }
  // Made owner-only, it joins the group at the next check.
  ASSERT_EQ(chmod(loose.c_str(), 0700), 0);
  h.advance(base::kSecond * 30);
  // Until something is pushed, lastPush returns the first routes, which here hold one route, so a
  // size of two proves that a push was made.
  ASSERT_TRUE(Eventually([&] { return routeIDs(r->lastPush()).size() == 2; }));
}

TEST(ShareManagerTest, SharesOfTwoKnockResourcesWarnOnceAndKnockForTheRepresentative) {
  // Declared before the harness and so destroyed after it: what the manager logs while stopping is
  // still captured, and the previous logger comes back only once the harness is gone.
  LogCapture log;
  H h;
  state::LocalShare b = testShare(2);
  b.KnockResourceID = "knock-b";
  h.registry->put(testShare(1));
  h.registry->put(b);
  h.run();
  ASSERT_TRUE(Eventually([&] { return h.factory->built() == 1; }));
  // A group knocks for one resource. When its shares disagree, the representative's knock resource
  // is used, here that of res-01.
  EXPECT_EQ(h.factory->runner(0)->cfg.KnockResourceID, "knock-a");
  EXPECT_EQ(log.Count("disagree on the Connector knock resource"), 1u);
  EXPECT_NE(log.Text().find("representative_resource_id=res-01"), std::string::npos);
}

TEST(ShareManagerTest, RefusedRouteStaysOutForAGrowingBackoff) {
  LogCapture log;
  H h;
  auto r = h.runShares(2);
  // The session group's refusal and the daemon's own, in turn.
  const base::Error refusals[] = {
      base::Errorf("%w: %w", connector::share::ErrResourceUnavailable, sdk::zarn::NewServerDenyError("52004")),
      base::Errorf("register: %w", ErrLocalShareResourceUnavailable)};
  const int64_t want[] = {1, 2, 4, 8};
  for (int attempt = 1; attempt <= 4; ++attempt) {
    // Attempts 1 and 3 take the daemon's own error, 2 and 4 the session group's. The delays double
    // across the mix, so both kinds feed one count.
    r->cfg.Events.OnRouteFailed("conn-02", refusals[attempt % 2]);
    ResourceDiagnostic d = diagOf(*h.m, "res-02");
    EXPECT_EQ(d.State, "retrying");
    EXPECT_EQ(d.FailureCategory, "platform_denied");
    EXPECT_EQ(d.RetryAttempt, attempt);
    EXPECT_EQ(retryIn(d), base::kSecond * want[attempt - 1]);
    // Left out until the back-off ends (the pass reschedules for that time too), then offered
    // again.
    h.m->Trigger();
    ASSERT_TRUE(
        Eventually([&] { return routeIDs(r->lastPush()) == std::vector<std::string>{"conn-01"}; }));
    // Wait for both timers before moving the clock: one set after the move would count from the
    // new time and the route would not come back when expected.
    ASSERT_TRUE(Eventually([&] { return h.clock.Timers() >= 2; }));
    h.clock.Advance(base::kSecond * want[attempt - 1]);
    ASSERT_TRUE(Eventually([&] { return routeIDs(r->lastPush()).size() == 2; }));
  }
  EXPECT_EQ(log.Count("route registration was refused by the platform"), 4u);

  // A route that serves again clears the count; an ordinary failure only counts.
  r->cfg.Events.OnRouteServing("conn-02");
  EXPECT_EQ(diagOf(*h.m, "res-02").State, "serving");
  r->cfg.Events.OnRouteFailed("conn-02", base::NewError("dial refused"));
  ResourceDiagnostic d = diagOf(*h.m, "res-02");
  EXPECT_EQ(d.State, "retrying");
  // The count is 1 and not 5, because serving in between cleared the four refusals.
  EXPECT_EQ(d.RetryAttempt, 1);
  // An event for a route ID that the manager does not know must not create a diagnostic; the two
  // shares stay the only entries.
  r->cfg.Events.OnRouteFailed("conn-99", base::NewError("unknown route"));
  EXPECT_EQ(h.m->Diagnostics().size(), 2u);
}

TEST(ShareManagerTest, FactoryFailureBacksOffTheGroup) {
  H h;
  h.registry->put(testShare(1));
  // The factory uses up one queued error per request, so the requests at 0 and 1 seconds fail and
  // the one at 3 seconds builds a runner.
  h.factory->errs.push_back(base::NewError("cell unreachable"));
  h.factory->errs.push_back(base::NewError("cell unreachable"));
  h.run();
  ASSERT_TRUE(Eventually([&] { return diagOf(*h.m, "res-01").RetryAttempt == 1; }));
  EXPECT_EQ(retryIn(diagOf(*h.m, "res-01")), base::kSecond);

  // A trigger inside the back-off reschedules instead of asking the factory.
  h.m->Trigger();
  // The second timer shows that the triggered pass has run and put itself off; only then does the
  // unchanged request count mean anything.
  ASSERT_TRUE(Eventually([&] { return h.clock.Timers() == 2; }));
  EXPECT_EQ(h.factory->asked(), 1u);
  h.clock.Advance(base::kSecond);
  ASSERT_TRUE(Eventually([&] { return diagOf(*h.m, "res-01").RetryAttempt == 2; }));
  EXPECT_EQ(retryIn(diagOf(*h.m, "res-01")), base::kSecond * 2);
  ASSERT_TRUE(Eventually([&] { return h.clock.Timers() >= 1; }));
  h.clock.Advance(base::kSecond * 2);
  ASSERT_TRUE(Eventually([&] { return h.factory->built() == 1; }));
}

TEST(ShareManagerTest, RunnerErrorBacksOffAndAStoppedRunnerIsNoFailure) {
  H h;
  h.registry->put(testShare(1));
  h.run();
  ASSERT_TRUE(Eventually([&] { return h.factory->built() == 1; }));
  h.factory->runner(0)->end(base::NewError("drain failed"));
  ASSERT_TRUE(Eventually([&] { return diagOf(*h.m, "res-01").RetryAttempt == 1; }));
  EXPECT_TRUE(h.m->Running().empty());
  h.advance(base::kSecond);
  ASSERT_TRUE(Eventually([&] { return h.factory->built() == 2; }));

  // No routes left: a clean end, started again at once.
  h.factory->runner(1)->end(base::Errorf("group: %w", connector::share::ErrNoRoutesLeft));
  // The clock does not move here, so the third runner cannot be the result of a back-off ending.
  ASSERT_TRUE(Eventually([&] { return h.factory->built() == 3; }));
}

TEST(ShareManagerTest, GoneRepresentativeIsWrittenOffAndTheOthersServeAgain) {
  LogCapture log;
  H h;
  for (int i = 1; i <= 3; ++i) h.registry->put(testShare(i, 7));
  // Makes the first attempt to turn the share off fail, so that the repeat can be seen.
  h.registry->disableErrs.push_back(base::NewError("disk full"));
  h.run();
  ASSERT_TRUE(Eventually([&] { return h.factory->built() == 1; }));
  auto r = h.factory->runner(0);
  ASSERT_EQ(r->cfg.ResourceID, "res-01");
  // The joined error carries two things: the unavailable resource, which gets the representative
  // written off, and the platform's denial, which gives the diagnostic its code.
  r->end(base::Errorf("knock: %w", base::Join({base::Error(connector::share::ErrResourceUnavailable),
                                               sdk::zarn::NewServerDenyError("52004")})));

  ASSERT_TRUE(Eventually([&] { return h.registry->disableCount() == 1; }));
  ResourceDiagnostic gone = diagOf(*h.m, "res-01");
  EXPECT_EQ(gone.State, "failed");
  EXPECT_EQ(gone.FailureCategory, "platform_denied");
  EXPECT_EQ(gone.FailureCode, "52004");
  EXPECT_EQ(gone.RetryAttempt, 0);
  EXPECT_FALSE(gone.NextRetryAt);
  // The others were not refused themselves; they wait out the group's first back-off and keep
  // their desired state.
  for (const char* id : {"res-02", "res-03"}) {
    ResourceDiagnostic d = diagOf(*h.m, id);
    EXPECT_EQ(d.State, "retrying") << id;
    EXPECT_EQ(d.RetryAttempt, 1) << id;
  }

  // The write failed once (error log) and is repeated after a second, at the same epoch; the
  // group's back-off ends at the same time and the next group leaves res-01 out.
  ASSERT_TRUE(Eventually(
      [&] { return log.Count("could not persist permanently unavailable resource") == 1; }));
  // Two timers must be waiting: the repeat of the failed write and the group's back-off, both due
  // after one second.
  h.advance(base::kSecond, 2);
  ASSERT_TRUE(
      Eventually([&] { return h.registry->disableCount() == 2 && h.factory->built() == 2; }));
  EXPECT_EQ(h.registry->disables[1], (std::pair<std::string, uint64_t>{"res-01", 7}));
  EXPECT_EQ(h.registry->get("res-01").DesiredState, "off");
  auto next = h.factory->runner(1);
  EXPECT_EQ(next->cfg.ResourceID, "res-02");
  // The diagnostic goes away when a later pass no longer finds the share desired, which can be
  // after the write itself, hence the wait.
  ASSERT_TRUE(Eventually([&] { return !h.m->Diagnostics().contains("res-01"); }));
  EXPECT_EQ(routeIDs(next->lastPush()), (std::vector<std::string>{"conn-02", "conn-03"}));
  EXPECT_EQ(h.registry->get("res-02").DesiredState, "on");
  EXPECT_EQ(h.registry->get("res-03").DesiredState, "on");
}

TEST(ShareManagerTest, ShareAlreadyGoneCountsAsWritten) {
  H h;
  h.registry->put(testShare(1));
  h.run();
  ASSERT_TRUE(Eventually([&] { return h.factory->built() == 1; }));
  // With the share gone, the fake registry answers the write with ErrNotExist, which the manager
  // must take as done and not repeat.
  h.registry->remove("res-01");
  h.factory->runner(0)->end(base::Error(connector::share::ErrResourceUnavailable));
  ASSERT_TRUE(Eventually([&] { return h.registry->disableCount() == 1; }));
  // Written: the pass that follows drops the share, and no second write comes.
  ASSERT_TRUE(Eventually([&] { return h.m->Diagnostics().empty(); }));
  EXPECT_EQ(h.registry->disableCount(), 1u);
}

TEST(ShareManagerTest, ListFailureEndsRun) {
  H h;
  h.registry->listErr = base::NewError("registry unreadable");
  h.run();
  // Run ends by itself here, so the test waits without cancelling. The registry's error comes back
  // with the failing step named in front.
  EXPECT_EQ(h.wait().Message(), "list desired local shares: registry unreadable");
}

TEST(ShareManagerTest, RunnerThatDoesNotStopEndsRunWithTheDeadline) {
  H h;
  h.factory->ignoreCancel = true;
  h.registry->put(testShare(1));
  h.run();
  ASSERT_TRUE(Eventually([&] { return h.factory->built() == 1; }));
  // Cancels directly, because stop would also wait for the result, which cannot come until the
  // clock has moved past the bound.
  h.cancel();
  // The manager gives a cancelled runner ten seconds. The runner ignores the cancel, so that bound
  // is the one timer on the clock.
  h.advance(base::kSecond * 10);
  base::Error err = h.wait();
  // The error must match both causes: the cancel that began the stop and the deadline that ended
  // the wait.
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded));
}

TEST(ShareManagerTest, GroupRetryMarksOnlySharesNotServing) {
  H h;
  h.registry->put(testShare(1));
  h.registry->put(testShare(2));
  h.run();
  ASSERT_TRUE(Eventually([&] { return h.m->Running().size() == 2; }));
  auto r = h.factory->runner(0);
  {
    std::lock_guard lock(r->mu);
    // The runner's own route states and the serving event below must agree, so that conn-01 counts
    // as serving whichever of them the manager consults. The lock is needed because the manager
    // may read the states from another thread.
    r->states["conn-01"].Phase = connector::share::RoutePhase::kServing;
  }
  r->cfg.Events.OnRouteServing("conn-01");
  // The event concerns the whole group, yet a route already serving keeps its state; res-02 alone
  // takes on the four-second retry.
  r->cfg.Events.OnRetry(base::NewError("admission expired"), base::kSecond * 4);
  EXPECT_EQ(diagOf(*h.m, "res-01").State, "serving");
  ResourceDiagnostic d = diagOf(*h.m, "res-02");
  EXPECT_EQ(d.State, "retrying");
  EXPECT_EQ(retryIn(d), base::kSecond * 4);
}

TEST(ShareManagerTest, RoutesPastOneAdmissionAreHeldBackInRouteIDOrderAndTheRestServe) {
  LogCapture log;
  // The manager runs on the test's thread: it has launched the group once the runner runs, and
  // nothing moves while the test reads its maps.
  H h(kOnTestThread);
  // One share more than the 2000 routes a group may carry, so exactly one has to stay out.
  constexpr int kShares = 2001;
  for (int i = 1; i <= kShares; ++i) h.registry->put(numberedShare(i, kShares));
  h.run();
  ASSERT_TRUE(h.until([&] { return h.factory->built() == 1 && h.factory->runner(0)->running; }));
  auto r = h.factory->runner(0);
  auto carries = [&](const std::vector<connector::share::LocalHTTPRoute>& routes, const std::string& id) {
    const std::vector<std::string> ids = routeIDs(routes);
    return std::ranges::find(ids, id) != ids.end();
  };
  // The last route by route ID stays out, though its resource comes first.
  EXPECT_EQ(r->cfg.Routes.size(), 2000u);
  EXPECT_FALSE(carries(r->cfg.Routes, "conn-2001"));
  expectHeldBack(*h.m, "res-0001");
  EXPECT_EQ(diagOf(*h.m, "res-0002").State, "starting");
  EXPECT_EQ(h.m->Running().size(), 2000u);
  expectStatusOfReadings(*h.m);

  // One more share while the group runs: held back as well, and the push goes through.
  h.registry->put(numberedShare(2002, kShares));
  h.m->Trigger();
  ASSERT_TRUE(h.until([&] { return r->pushCount() == 1; }));
  EXPECT_EQ(r->lastPush().size(), 2000u);
  EXPECT_FALSE(carries(r->lastPush(), "conn-2002"));
  expectHeldBack(*h.m, "res-0000");

  // A share that leaves makes room for the first held back by route ID.
  h.registry->remove(numberedShare(5, kShares).ResourceID);
  h.m->Trigger();
  ASSERT_TRUE(h.until([&] { return r->pushCount() == 2; }));
  // Of 2002 shares one has left, so 2001 compete for 2000 places: conn-2001 gets in and conn-2002
  // is still one too many.
  EXPECT_EQ(r->lastPush().size(), 2000u);
  EXPECT_TRUE(carries(r->lastPush(), "conn-2001"));
  EXPECT_FALSE(carries(r->lastPush(), "conn-2002"));
  EXPECT_EQ(diagOf(*h.m, "res-0001").State, "starting");
  expectHeldBack(*h.m, "res-0000");

  // Each held-back share is reported once: conn-2001 was held back in two passes and conn-2002 in
  // two, yet there are two lines and not four.
  EXPECT_EQ(log.Count("holding it back"), 2u);
  EXPECT_EQ(log.Count("could not push"), 0u);
  // Holding back is not a failure that time can cure, so it must set no timer; the share is looked
  // at again when a pass runs for another reason.
  EXPECT_TRUE(h.until([&] { return h.clock.Timers() == 0; })) << "a retry was scheduled";
}

TEST(ShareManagerTest, RoutesThatFailTheirOwnCheckAreHeldBackAndTheRestServe) {
  LogCapture log;
  H h;
  // conn-00 sorts first and takes route-02 from res-02; res-04's target is invalid.
  state::LocalShare dup = testShare(3);
  dup.ConnectorID = "conn-00";
  dup.ConnectorRoutingID = "route-02";
  state::LocalShare bad = testShare(4);
  // With no socket path set, port 0 leaves the share without a usable target.
  bad.LocalPort = 0;
  for (const auto& s : {testShare(1), testShare(2), dup, bad}) h.registry->put(s);
  h.run();
  ASSERT_TRUE(Eventually([&] { return h.factory->built() == 1; }));
  auto r = h.factory->runner(0);
  // Two orders are at work: the collision over route-02 goes to the lower route ID, conn-00, while
  // the resulting set is listed by resource, so conn-01 of res-01 comes before conn-00 of res-03.
  EXPECT_EQ(routeIDs(r->cfg.Routes), (std::vector<std::string>{"conn-01", "conn-00"}));
  expectHeldBack(*h.m, "res-02");
  expectHeldBack(*h.m, "res-04");

  // A group failure leaves the held-back shares as they are.
  r->cfg.Events.OnRetry(base::NewError("admission expired"), base::kSecond);
  EXPECT_EQ(diagOf(*h.m, "res-01").State, "retrying");
  expectHeldBack(*h.m, "res-02");

  // Once the route it collided with is gone, the held-back share joins the running group.
  h.registry->remove("res-03");
  h.m->Trigger();
  ASSERT_TRUE(Eventually([&] { return r->pushCount() == 1; }));
  EXPECT_EQ(routeIDs(r->lastPush()), (std::vector<std::string>{"conn-01", "conn-02"}));
  EXPECT_EQ(diagOf(*h.m, "res-02").State, "starting");
  expectHeldBack(*h.m, "res-04");
  EXPECT_EQ(log.Count("could not push"), 0u);
  EXPECT_NE(log.Text().find("connector routing ID"), std::string::npos);
}

TEST(ShareManagerTest, RouteIDBackForAnotherResourceWaitsUntilTheGroupLetItGo) {
  LogCapture log;
  H h;
  auto r = h.runShares(2);
  // res-01 deleted and res-05 published under its connector ID, both before the next pass.
  h.registry->remove("res-01");
  state::LocalShare again = testShare(5);
  again.ConnectorID = "conn-01";
  h.registry->put(again);
  h.m->Trigger();
  // A single trigger leads to two pushes. A group refuses a route ID whose resource identity
  // changes in place, so conn-01 has to leave in one push and return for res-05 in the next.
  ASSERT_TRUE(Eventually([&] { return r->pushCount() == 2; }));
  {
    std::lock_guard lock(r->mu);
    EXPECT_EQ(routeIDs(r->pushes[0]), std::vector<std::string>{"conn-02"});
  }
  auto pushed = r->lastPush();
  // By resource order res-02 comes before res-05, so the returning conn-01 is now last.
  ASSERT_EQ(routeIDs(pushed), (std::vector<std::string>{"conn-02", "conn-01"}));
  EXPECT_EQ(pushed[1].ResourcePublicKey, "res-05");
  EXPECT_EQ(log.Count("could not push"), 0u);
}

TEST(ShareManagerTest, OffWriteRefusedForAnEpochThatMovedOnEndsAndTheNewEpochIsWrittenOff) {
  LogCapture log;
  H h;
  h.registry->put(testShare(1, 7));
  h.run();
  ASSERT_TRUE(Eventually([&] { return h.factory->built() == 1; }));
  // The share was restarted at epoch 8 before the refusal at epoch 7 came.
  h.registry->put(testShare(1, 8));
  h.factory->runner(0)->end(base::Error(connector::share::ErrResourceUnavailable));
  // The fake registry refuses the write because it holds epoch 8 and was asked for 7. The manager
  // must tell this from a failed write, which it would repeat.
  ASSERT_TRUE(Eventually([&] { return log.Count("no longer holds at that serving epoch") == 1; }));
  EXPECT_EQ(log.Count("could not persist"), 0u);

  // Nothing waits to write epoch 7 again: the group's back-off is the one timer left.
  h.advance(base::kSecond, 1);
  ASSERT_TRUE(Eventually([&] { return h.factory->built() == 2; }));
  // Refused at the new epoch as well: that one is written off.
  h.factory->runner(1)->end(base::Error(connector::share::ErrResourceUnavailable));
  ASSERT_TRUE(Eventually([&] { return h.registry->get("res-01").DesiredState == "off"; }));
  // One write for each epoch and no repeat of the refused one.
  EXPECT_EQ(h.registry->disables, (std::vector<std::pair<std::string, uint64_t>>{
                                      {"res-01", 7}, {"res-01", 8}}));
}

}  // namespace
}  // namespace cli::local::daemon
